#include "session/descendant_account.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "fs/dir_fd.hpp"
#include "json/writer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "module/repo_target.hpp"
#include "repo/repo_access.hpp"
#include "text/ascii.hpp"

namespace kavro::session {
namespace {

// The answer is an object so that a missing row cannot be mistaken for an
// account whose home key happens to be spelled "absent".
constexpr std::string_view kRowCheckScript = R"(RETURN {
  LET $id = type::record('user', $user);
  LET $row = SELECT home_key, root_subject, module_incarnation FROM ONLY $id;
  IF $row = NONE { RETURN { absent: true }; };
  IF $row.root_subject != $link OR $row.module_incarnation != <uuid>$incarnation {
    THROW 'refusing to remove a same-ID account this admission did not create';
  };
  RETURN { home: $row.home_key };
};)";

// Only the files the account's creation wrote: the home's README and the
// Cortex started from the template. The home was empty when the account was
// created, so these are the admission's own; anything else in the folder
// came from someone else and stays. Answers every key it looked at.
constexpr std::string_view kHomeFilesScript = R"(RETURN {
  LET $made = array::concat(
    ['users/' + $home + '/README.md'],
    array::map(fn::cortex_template(), |$file| fn::cortex_home('user', $home) + $file.path)
  );
  FOR $key IN $made {
    LET $file = type::file('repo', $key);
    IF file::exists($file) { file::delete($file); };
  };
  RETURN $made;
};)";

constexpr std::string_view kPathGrantsScript = R"(RETURN {
  LET $id = type::record('user', $user);
  FOR $prefix IN ['system/tools/', 'system/techniques/', 'system/heartbeats/', 'system/packs/', 'packs/'] {
    LET $grant = type::record('access_grant', crypto::sha256(<string>$id + '|' + $prefix));
    DELETE $grant WHERE user = $id;
  };
  RETURN true;
};)";

constexpr std::string_view kDeleteRow = "DELETE type::record('user', $user);";
constexpr std::string_view kConfirmGone = "RETURN count(SELECT id FROM user WHERE id = type::record('user', $user));";

bool missing_grant_table(const std::string& text) {
  const std::string lower = text::ascii_lower(text);
  return text.find("access_grant") != std::string::npos && lower.find("does not exist") != std::string::npos;
}

// The folders below users/ that hold the given files, deepest first.
std::vector<std::vector<std::string>> folders_of(const json::Value& keys) {
  std::set<std::vector<std::string>> folders;
  if (!keys.is_array()) return {};
  for (const auto& key : keys.items()) {
    if (!key.is_string()) continue;
    std::vector<std::string> segments;
    std::string_view rest = key.as_string();
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      segments.emplace_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    // users/<home>/… : every folder from the home down.
    for (std::size_t depth = 2; depth <= segments.size(); ++depth) {
      folders.insert(std::vector<std::string>(segments.begin(), segments.begin() + depth));
    }
  }
  std::vector<std::vector<std::string>> ordered(folders.begin(), folders.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return ordered;
}

// The database cannot remove a folder, so the folders the creation made go
// here once they are empty; a folder something else was put in stays.
void remove_empty_folders(const db::DbClient& target, const CreatedAccount& account, const registry::ModuleChain& chain,
                          const json::Value& keys) {
  module::RepoTarget where;
  where.tenant = target.customer;
  where.auth_id = account.user;
  where.module_root = target.module_root;
  for (const auto& entry : chain) {
    where.chain.push_back({entry.module.module.text(), entry.module.incarnation.text(), entry.key});
  }
  auto root = repo::open_repo_path(where);
  if (!root) {
    log::warn(log::kSubstrateTarget, "created account folders left behind",
              {{"user", account.user}, {"error", root.error().text()}});
    return;
  }
  for (const auto& folder : folders_of(keys)) {
    const std::vector<std::string> parent(folder.begin(), folder.end() - 1);
    auto dir = repo::open_repo_dir_nofollow(*root, parent);
    if (!dir || !*dir) continue;
    auto removed = fs::remove_directory_at(***dir, folder.back());
    (void)removed;  // not empty, gone already or a link: left as it is
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> remove_descendant_account(const db::DbClient& target,
                                                                                   const CreatedAccount& account,
                                                                                   const registry::ModuleChain& chain) {
  // The database names the account in any of its spellings ("user:⟨0abc⟩").
  const auto user = module::parse_user_record_id(account.user);
  if (!user) co_return std::unexpected(std::string("subject is not a user record"));
  const std::string& token = *user;

  auto home = co_await db::query_statement(db::QueryBindings(target, std::string(kRowCheckScript))
                                               .bind("user", token)
                                               .bind("link", account.origin_link)
                                               .bind("incarnation", account.incarnation));
  if (!home) co_return std::unexpected(home.error().text());
  if (const auto* absent = home->find("absent"); absent != nullptr && absent->is_bool() && absent->as_bool()) {
    co_return std::expected<void, std::string>();
  }
  const auto* home_key = home->find("home");
  if (home_key == nullptr || !home_key->is_string()) {
    co_return std::unexpected(fmt::format("home key missing: {}", json::write_compact(*home)));
  }

  auto files = co_await db::query_statement(
      db::QueryBindings(target, std::string(kHomeFilesScript)).bind("home", home_key->as_string()));
  if (!files) co_return std::unexpected(fmt::format("home files: {}", files.error().text()));
  remove_empty_folders(target, account, chain, *files);

  auto grants =
      co_await db::query_statement(db::QueryBindings(target, std::string(kPathGrantsScript)).bind("user", token));
  if (!grants && !missing_grant_table(grants.error().text())) {
    co_return std::unexpected(fmt::format("access grants: {}", grants.error().text()));
  }

  auto deleted = co_await db::query_statement(db::QueryBindings(target, std::string(kDeleteRow)).bind("user", token));
  if (!deleted) co_return std::unexpected(fmt::format("user row: {}", deleted.error().text()));

  auto count = co_await db::query_statement(db::QueryBindings(target, std::string(kConfirmGone)).bind("user", token));
  if (!count) co_return std::unexpected(fmt::format("confirm: {}", count.error().text()));
  if (!count->is_number() || json::write_compact(*count) != "0") {
    co_return std::unexpected(fmt::format("user row remained after delete: {}", json::write_compact(*count)));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace kavro::session
