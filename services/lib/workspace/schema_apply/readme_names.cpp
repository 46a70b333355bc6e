/*
 * Asks the live database which folders may hold a lower-case readme.md, then renames or removes
 * each one on disk. name_lower_cased_readmes checks that the tables and the function its query
 * needs exist, runs the query, stops if the module is already marked, and passes each folder to
 * name_readme. One failing folder does not stop the others but withholds the mark, so the next run
 * walks the whole list again. Folders finished earlier then come out as kDone without a change.
 */
#include "schema_apply/readme_names.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "fs/relative_open.hpp"
#include "pack/pack_cortex_cards.hpp"
#include "schema_apply/detail/source_read.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kReadmeNamesPrefix = "README names";
constexpr std::string_view kLowerReadme = "readme.md";
constexpr std::string_view kUpperReadme = "README.md";
// A README is a short text; one past this is never compared, only kept.
constexpr std::uint64_t kMostReadmeBytes = 4 * 1024 * 1024;

// The homes of people (agents have none) and the folders of projected
// lower-case READMEs, which a fork of the Cortex template may have written.
constexpr std::string_view kReadmeFolders = R"surql(RETURN {
  marked: record::exists(module_mark:readme_names_kept),
  homes: (SELECT VALUE home_key FROM user WHERE (kind ?? 'person') != 'agent' AND type::is_string(home_key)
    AND string::matches(home_key, '^[a-z0-9]+(-[a-z0-9]+)*$')),
  cortexes: (SELECT VALUE dir FROM repo_node WHERE name = 'readme' AND file_type = 'md'),
  template: fn::cortex_template()[WHERE path = 'README.md'][0].text ?? ''
};)surql";

// Written only after every folder came out kDone. It is the same record id that the "marked"
// member of the folder query looks for.
constexpr std::string_view kReadmeNamesMark = "UPSERT module_mark:readme_names_kept RETURN NONE;";

struct ReadmeFolder {
  std::string path;            // below the module root, without a trailing slash
  bool only_a_cortex = false;  // named only when its text declares a Cortex
};

// kDone also covers a folder with nothing to name, two texts that differ and a failed sync after
// the change was made. kFailed is for a step that a later run can try again, and a single one
// withholds the mark.
enum class ReadmeOutcome { kDone, kFailed };

// Each home key gives two folders: ann yields users/ann and users/ann/cortex, both named whatever
// their text says. A list that is missing or of another type counts as empty, and items that are
// not text are skipped.
std::vector<ReadmeFolder> readme_folders(const json::Value& answer) {
  std::vector<ReadmeFolder> out;
  if (const auto* homes = answer.find("homes"); homes != nullptr && homes->is_array()) {
    for (const auto& key : homes->items()) {
      if (!key.is_string()) continue;
      out.push_back({"users/" + key.as_string(), false});
      out.push_back({"users/" + key.as_string() + "/cortex", false});
    }
  }
  if (const auto* dirs = answer.find("cortexes"); dirs != nullptr && dirs->is_array()) {
    for (const auto& dir : dirs->items()) {
      if (!dir.is_string()) continue;
      // Trailing slashes go because the paths below are built by adding "/" and a name:
      // "docs/guide//" becomes "docs/guide".
      std::string path = dir.as_string();
      while (!path.empty() && path.back() == '/') path.pop_back();
      out.push_back({std::move(path), true});
    }
  }
  return out;
}

// The text of `name` when it is a regular file this reads whole; nothing
// otherwise (missing, a link, too large to compare).
std::optional<std::string> readme_text(const fs::DirFd& dir, std::string_view name) {
  auto read = fs::read_whole_regular_file_at(dir, name, kMostReadmeBytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

void readme_note(std::string_view text) { std::cerr << kReadmeNamesPrefix << ": " << text << "\n"; }

ReadmeOutcome name_readme(const std::filesystem::path& module_root, const ReadmeFolder& folder,
                          std::string_view cortex_template) {
  // The folder is opened once and the status, read, rename and remove steps all go through this
  // handle, so they act on one directory even if its path is changed meanwhile.
  auto dir = fs::open_below_nofollow(module_root, folder.path);
  if (!dir) {
    // A home without its folder (moved away by hand, never made) has nothing to name.
    if (dir.error().os_error == ENOENT) return ReadmeOutcome::kDone;
    readme_note(fmt::format("{}/ cannot be opened ({}); its README is named at a later apply", folder.path,
                            dir.error().text()));
    return ReadmeOutcome::kFailed;
  }
  auto lower = fs::status_at(*dir, kLowerReadme);
  auto upper = fs::status_at(*dir, kUpperReadme);
  // There are two layers here: a failed result means the status could not be read, while a
  // successful but empty one means the name is not there. Only the first is a failure.
  if (!lower || !upper) {
    readme_note(fmt::format("{}/ cannot be read ({}); its README is named at a later apply", folder.path,
                            (!lower ? lower.error() : upper.error()).text()));
    return ReadmeOutcome::kFailed;
  }
  if (!*lower || !S_ISREG((*lower)->st_mode)) return ReadmeOutcome::kDone;
  // On a file system that ignores case the two names are one file already.
  if (*upper && (*upper)->st_dev == (*lower)->st_dev && (*upper)->st_ino == (*lower)->st_ino)
    return ReadmeOutcome::kDone;
  // Read before any change, since the Cortex test and the comparison both use it. In a home a
  // failed read does not prevent the rename, which needs no text; it only rules out the removal
  // further down.
  const auto text = readme_text(*dir, kLowerReadme);
  // A projected row shows only that a readme was there, so its text must declare a Cortex before
  // the file is touched. A text that cannot be read counts as not declaring one and does not hold
  // back the mark.
  if (folder.only_a_cortex && (!text || !pack::declares_pack_cortex(*text))) return ReadmeOutcome::kDone;
  const std::string lower_path = folder.path + "/" + std::string(kLowerReadme);
  const std::string upper_path = folder.path + "/" + std::string(kUpperReadme);
  if (!*upper) {
    // The rename does not overwrite, so a README.md created since the status check survives. That
    // case arrives as EEXIST and goes on to the comparison below instead of counting as a failure.
    auto renamed = fs::rename_no_replace_at(*dir, kLowerReadme, *dir, kUpperReadme);
    if (renamed) {
      // A failed sync is only noted, because the new name is already in place and another run
      // would find no readme.md left to act on.
      if (auto synced = fs::sync_directory(*dir); !synced) {
        readme_note(fmt::format("{} was named {} but the folder could not be synced ({})", lower_path, kUpperReadme,
                                synced.error().text()));
      }
      return ReadmeOutcome::kDone;
    }
    if (renamed.error().os_error != EEXIST) {
      readme_note(fmt::format("{} could not be named {} ({}); a later apply tries again", lower_path, kUpperReadme,
                              renamed.error().text()));
      return ReadmeOutcome::kFailed;
    }
    // A README.md came meanwhile: judged as one that was there.
  }
  // Read only now, so that a README.md which appeared during the rename attempt is the one
  // compared.
  const auto kept = readme_text(*dir, kUpperReadme);
  // Removal needs the lower-case text in hand, equal either to README.md or to the template. The
  // template match does not depend on README.md being readable, since an untouched template holds
  // nothing a person wrote.
  if (text && ((kept && *kept == *text) || *text == cortex_template)) {
    // ENOENT counts as success: the file is already gone, which is the state wanted here.
    if (auto removed = fs::remove_file_at(*dir, kLowerReadme); !removed && removed.error().os_error != ENOENT) {
      readme_note(fmt::format("{} holds nothing {} lacks but could not be removed ({})", lower_path, upper_path,
                              removed.error().text()));
      return ReadmeOutcome::kFailed;
    }
    if (auto synced = fs::sync_directory(*dir); !synced) {
      readme_note(
          fmt::format("{} was removed but the folder could not be synced ({})", lower_path, synced.error().text()));
    }
    return ReadmeOutcome::kDone;
  }
  // Keeping both files is a finished outcome, not a failure, so it does not hold back the mark.
  // Once the module is marked, this note is not repeated.
  readme_note(
      fmt::format("{} stays beside {}: their texts differ, and {} is the one read; move what you need of {} into "
                  "it and remove {}",
                  lower_path, upper_path, kUpperReadme, kLowerReadme, kLowerReadme));
  return ReadmeOutcome::kDone;
}

}  // namespace

asio::awaitable<std::expected<void, LibError>> name_lower_cased_readmes(const db::DbClient& client,
                                                                        const std::filesystem::path& module_root) {
  using Done = std::expected<void, LibError>;
  // The folder query reads these tables and calls this function, so it is sent only when the live
  // database has them. Otherwise the run ends in success without a mark, and a later apply looks
  // again.
  auto probe =
      detail::live_info_holding(client, kReadmeNamesPrefix, {"user", "repo_node", "module_mark"}, {"cortex_template"});
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  if (!*info) co_return Done{};

  auto asking = detail::first_statement_result(client, kReadmeFolders);
  auto answer = co_await std::move(asking);
  if (!answer || !answer->is_object()) {
    const std::string why =
        !answer && answer.error().request_error ? *answer.error().request_error : std::string("unexpected answer");
    co_return std::unexpected(LibError::db(fmt::format("{}: {}", kReadmeNamesPrefix, why)));
  }
  if (const auto* marked = answer->find("marked"); marked != nullptr && marked->is_bool() && marked->as_bool()) {
    co_return Done{};
  }
  // The view points into text held by answer, so answer has to outlive the loop that uses it.
  const auto* cortex_template = answer->find("template");
  const std::string_view stub =
      cortex_template != nullptr && cortex_template->is_string() ? cortex_template->as_string() : std::string_view();

  bool whole = true;
  for (const auto& folder : readme_folders(*answer)) {
    if (name_readme(module_root, folder, stub) == ReadmeOutcome::kFailed) whole = false;
  }
  if (!whole) co_return Done{};
  auto marking = db::run_schema_sql_checked(client, kReadmeNamesMark);
  auto marked = co_await std::move(marking);
  if (!marked)
    co_return std::unexpected(LibError::db(fmt::format("{}: {}", kReadmeNamesPrefix, marked.error().text())));
  co_return Done{};
}

}  // namespace kavro::schema_apply
