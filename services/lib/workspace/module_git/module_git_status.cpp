/*
 * Gathers a module's git state into one status record and writes that record as JSON.
 * module_git_status opens the settings, prepares the git directory and goes on through
 * status_after_change, which scans for changes, to assemble_status, which adds what git and the
 * connection book report. Callers that already have settings, or a pending list too, can enter at
 * the later steps. The remaining functions keep the git remotes in line with the settings, list
 * conflicts and compare trees.
 */
#include "module_git/module_git_status.hpp"

#include <sys/stat.h>

#include <charconv>

#include "git_run/detail/path_kind.hpp"
#include "json/writer.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/local_changes.hpp"
#include "module_git/settings_gate.hpp"
#include "module_git/source_paths.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Reads a whole decimal field and answers 0 for anything else: "12" and "+12" give 12, while "",
// "-3", "12x" and 4294967296, which is too large for 32 bits, give 0.
std::uint32_t count_field(std::string_view field) {
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (field.starts_with("+")) field.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return 0;
  return value;
}

// The key is written even without a value, as null, so a reader can rely on its presence. The loop
// over repository, branch and the like in module_git_status_json omits absent keys instead.
void optional_member(json::CompactWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

void string_array(json::CompactWriter& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// Carries only what the connection book knows. It is the full answer for a module without saved
// settings and the starting point that assemble_status fills in further.
ModuleGitStatus unconfigured_status(const ConnectionBook& book) {
  ModuleGitStatus status;
  for (const auto& [id, c] : book.entries) status.credential_connections.push_back(c);
  status.removed_connections.assign(book.removed.begin(), book.removed.end());
  return status;
}

}  // namespace

std::string module_git_status_json(const ModuleGitStatus& s) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  // A publication replaces the ordinary status: the object then holds this single key and the
  // other fields are not written, even if they are set.
  if (s.publication) {
    w.key("publication");
    w.value(*s.publication);
    w.end_object();
    return out;
  }
  optional_member(w, "upstream_branch", s.upstream_branch);
  optional_member(w, "upstream_connection", s.upstream_connection);
  optional_member(w, "repository_connection", s.repository_connection);
  w.key("credential_connections");
  w.begin_array();
  for (const auto& c : s.credential_connections) {
    w.begin_object();
    w.key("id");
    w.string(c.id);
    w.key("name");
    w.string(c.name);
    w.key("credential");
    w.string(c.credential);
    w.end_object();
  }
  w.end_array();
  string_array(w, "removed_connections", s.removed_connections);
  w.key("connections");
  w.begin_object();
  for (const auto& [url, choice] : s.connections) {
    w.key(url);
    w.string(choice);
  }
  w.end_object();
  w.key("configured");
  w.boolean(s.configured);
  // The pairs hold pointers so that the optionals are not copied; `*value` is the optional and
  // `**value` its string.
  for (const auto& [key, value] :
       {std::pair{"repository", &s.repository}, std::pair{"branch", &s.branch}, std::pair{"directory", &s.directory},
        std::pair{"upstream", &s.upstream}, std::pair{"current_commit", &s.current_commit}}) {
    if (!*value) continue;
    w.key(key);
    w.string(**value);
  }
  string_array(w, "pending", s.pending);
  string_array(w, "conflicts", s.conflicts);
  w.key("ahead");
  w.u64(s.ahead);
  w.key("behind");
  w.u64(s.behind);
  w.key("merge_in_progress");
  w.boolean(s.merge_in_progress);
  w.end_object();
  return out;
}

// The order matters: scan_local_changes expects the operation lock to be held and the git
// directory to be prepared, so opening the settings and prepare_git_dir both come before the scan.
// A module without saved settings returns earlier, and its git directory is not prepared.
std::expected<ModuleGitStatus, git_run::ModuleGitError> module_git_status(const std::filesystem::path& root) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  // This refers into `opened`, which therefore has to stay alive until the end. Moving the saved
  // settings out below leaves the paths intact.
  const git_run::ModuleGitPaths& paths = opened->paths;
  if (!opened->saved) {
    auto book = read_connection_book(root);
    if (!book) return std::unexpected(book.error());
    return unconfigured_status(*book);
  }
  auto settings = normalize_git_settings(std::move(*opened->saved));
  if (!settings) return std::unexpected(settings.error());
  if (auto prepared = git_run::prepare_git_dir(paths); !prepared) return std::unexpected(prepared.error());
  return status_after_change(root, paths, *settings);
}

// Rescans the files against HEAD, the default commit of scan_local_changes, so the pending list
// reflects the state after the caller's change.
std::expected<ModuleGitStatus, git_run::ModuleGitError> status_after_change(const std::filesystem::path& root,
                                                                            const git_run::ModuleGitPaths& paths,
                                                                            const GitSettings& settings) {
  auto pending = scan_local_changes(root, paths, settings);
  if (!pending) return std::unexpected(pending.error());
  return assemble_status(root, paths, settings, std::move(*pending));
}

// Only an unreadable connection book fails the call. When one of the git queries fails, its fields
// keep their initial values, so a status is still available before the first commit or before the
// remote branch has been fetched.
std::expected<ModuleGitStatus, git_run::ModuleGitError> assemble_status(const std::filesystem::path& root,
                                                                        const git_run::ModuleGitPaths& paths,
                                                                        const GitSettings& settings,
                                                                        std::vector<std::string> pending) {
  auto book = read_connection_book(root);
  if (!book) return std::unexpected(book.error());
  ModuleGitStatus status = unconfigured_status(*book);
  if (auto head = git_run::run_git(paths, git_run::default_identity(), {"rev-parse", "HEAD"})) {
    const std::string_view commit = text::trim_unicode(*head);
    // 40 characters is the length of a full SHA-1 id in hexadecimal; output of another length
    // leaves current_commit unset.
    if (commit.size() == 40) status.current_commit = std::string(commit);
  }
  status.conflicts = conflicted_paths(paths, settings);
  // The three-dot range with --left-right counts each side separately. Output of "2", a tab and
  // "5" means two commits only HEAD has, so ahead is 2, and five only the remote-tracking branch
  // has, so behind is 5. The branch is compared as last fetched; nothing is downloaded here.
  if (auto counts = git_run::run_git(paths, git_run::default_identity(),
                                     {"rev-list", "--left-right", "--count", "HEAD...origin/" + settings.branch})) {
    const auto fields = detail::split_blanks(*counts);
    status.ahead = fields.size() > 0 ? count_field(fields[0]) : 0;
    status.behind = fields.size() > 1 ? count_field(fields[1]) : 0;
  }
  // Git keeps MERGE_HEAD from the start of a merge that has not been committed until it is
  // concluded or aborted.
  status.merge_in_progress = git_run::detail::names_regular_file(paths.git_dir / "MERGE_HEAD");
  status.pending = std::move(pending);
  status.upstream_branch = settings.upstream_branch;
  status.upstream_connection = settings.upstream_connection;
  status.repository_connection = settings.repository_connection;
  status.repository = settings.repository;
  status.branch = settings.branch;
  status.directory = settings.directory;
  status.upstream = settings.upstream;
  status.connections = settings.connections;
  status.configured = true;
  return status;
}

// The U filter selects unmerged paths. A failed git run gives an empty list, the same answer as no
// conflicts, so callers cannot tell the two apart.
std::vector<std::string> conflicted_paths(const git_run::ModuleGitPaths& paths, const GitSettings& settings) {
  // NUL-separated so that names with line feeds or quoting survive intact.
  auto listed =
      git_run::run_git_output(paths, git_run::default_identity(), {"diff", "--name-only", "--diff-filter=U", "-z"});
  std::vector<std::string> conflicts;
  if (!listed) return conflicts;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string line = text::to_utf8_lossy(std::string(rest.substr(0, nul)));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    // Git reports paths from the top of the repository; those that give no module path are left
    // out of the list.
    if (auto module_path = strip_published_directory(settings, text::trim_unicode(line))) {
      conflicts.push_back(std::move(*module_path));
    }
  }
  return conflicts;
}

// `git remote add` refuses a name that exists and `set-url` one that does not, so the remote is
// looked up first to choose between them. Running this again with the same URL changes nothing.
std::expected<void, git_run::ModuleGitError> set_remote(const git_run::ModuleGitPaths& paths,
                                                        const git_run::GitIdentity& identity, std::string_view name,
                                                        std::string_view url) {
  const bool exists = git_run::run_git(paths, identity, {"remote", "get-url", std::string(name)}).has_value();
  auto changed = exists ? git_run::run_git(paths, identity, {"remote", "set-url", std::string(name), std::string(url)})
                        : git_run::run_git(paths, identity, {"remote", "add", std::string(name), std::string(url)});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Origin is set first, and if that fails, upstream is left as it was.
std::expected<void, git_run::ModuleGitError> sync_remotes(const git_run::ModuleGitPaths& paths,
                                                          const GitSettings& settings) {
  const git_run::GitIdentity identity = git_run::default_identity();
  if (auto origin = set_remote(paths, identity, "origin", settings.repository); !origin) return origin;
  // Without a configured upstream a remote left from earlier settings has to go. The result is
  // ignored because git also reports failure when there is no such remote, which is already the
  // wanted state.
  if (!settings.upstream) {
    (void)git_run::run_git(paths, identity, {"remote", "remove", "upstream"});
    return {};
  }
  return set_remote(paths, identity, "upstream", *settings.upstream);
}

// Compares tree ids instead of commit ids, so two commits with different messages or parents but
// identical content count as the same. If either name cannot be resolved, for instance before the
// first commit, the answer is false; false therefore does not prove a difference.
bool same_tree_as_head(const git_run::ModuleGitPaths& paths, const git_run::GitIdentity& identity,
                       std::string_view name) {
  auto head = git_run::run_git(paths, identity, {"rev-parse", "HEAD^{tree}"});
  if (!head) return false;
  auto other = git_run::run_git(paths, identity, {"rev-parse", std::string(name) + "^{tree}"});
  if (!other) return false;
  return text::trim_unicode(*head) == text::trim_unicode(*other);
}

}  // namespace kavro::module_git
