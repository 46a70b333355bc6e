/*
 * Finds changed files by comparing two sets of object ids: those recorded in a commit's tree and
 * those git computes for the files now on disk. Files the commit lacks are pending at once, shared
 * files are hashed in one batch, and committed paths missing from the listing are checked last.
 * Raw path bytes serve as keys throughout; only the reported names are made valid UTF-8.
 */
#include "module_git/local_changes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "git_run/git_runner.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/source_paths.hpp"
#include "module_git/worktree_files.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kHashFailed = "module_git: git hash-object failed";

// Raw module path -> object id, as HEAD's tree records them.
using CommittedMap = std::map<std::string, std::string, std::less<>>;

std::expected<CommittedMap, git_run::ModuleGitError> committed_files(const git_run::ModuleGitPaths& paths,
                                                                     const GitSettings& settings,
                                                                     const std::string& commit) {
  CommittedMap committed;
  // Before the first commit HEAD names nothing and ls-tree would fail. The empty map makes every
  // listed file count as added.
  if (commit == "HEAD" && !git_run::has_head_commit(paths)) return committed;
  auto listed = git_run::run_git_output(paths, git_run::default_identity(), {"ls-tree", "-r", "-z", commit});
  if (!listed) return std::unexpected(listed.error());
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view record = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    // A record looks like "100644 blob <id>", a tab, then the path. Cutting at the first tab keeps
    // further tabs inside the path, since the part before it holds none.
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    // "<mode> <type> <object id>"
    std::vector<std::string_view> fields;
    std::string_view head = record.substr(0, tab);
    while (!head.empty()) {
      const auto start = head.find_first_not_of(" \t\n\r\f\v");
      if (start == std::string_view::npos) break;
      head.remove_prefix(start);
      const auto end = head.find_first_of(" \t\n\r\f\v");
      fields.push_back(head.substr(0, end));
      head = end == std::string_view::npos ? std::string_view() : head.substr(end);
    }
    if (fields.size() < 3) continue;
    // Tree paths carry the published directory while the worktree listing uses module paths, so
    // both sides need the same form before they can be compared. An entry that yields no module
    // path is left out.
    auto module_path = strip_published_directory(settings, record.substr(tab + 1));
    if (!module_path) continue;
    committed.insert_or_assign(std::move(*module_path), std::string(fields[2]));
  }
  return committed;
}

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes it fail
// when the last path component is a symbolic link. The caller reports a committed file that fails
// here as changed instead of hashing it, because one unopenable path would make the whole
// hash-object run fail.
bool can_open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Object ids of the queued files, in queue order, from one git run.
std::expected<std::vector<std::string>, git_run::ModuleGitError> hash_files(const std::filesystem::path& root,
                                                                            const std::vector<std::string>& queue) {
  std::error_code ec;
  const std::filesystem::path absolute_root = std::filesystem::absolute(root, ec);
  if (ec) return std::unexpected(git_run::ModuleGitError::of(std::string(kHashFailed)));
  proc::Command command;
  command.program = "git";
  // Without filters git hashes the bytes as they lie on disk, so line-ending or other attribute
  // conversions do not influence the id.
  command.args = {"hash-object", "--no-filters", "--stdin-paths"};
  command.env = git_run::git_environment();
  // Keeps git from finding a repository above the module (and its settings).
  const std::string parent = absolute_root.parent_path().string();
  // The variable is a colon-separated list, so a parent path with a colon in it would be read as
  // several directories; the variable is then not set here.
  if (text::is_valid_utf8(parent) && parent.find(':') == std::string::npos) {
    proc::set_env(command.env, "GIT_CEILING_DIRECTORIES", parent);
  }
  command.cwd = absolute_root;
  command.timeout = std::chrono::hours(1);
  command.output_cap = std::size_t{64} << 20;
  // Input is one path per line, which is why scan_local_changes refuses names with a line feed
  // before queueing them.
  for (const auto& raw : queue) {
    command.stdin_data += (absolute_root / raw).string();
    command.stdin_data.push_back('\n');
  }
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  if (!ran->success() || ran->out_truncated)
    return std::unexpected(git_run::ModuleGitError::of(std::string(kHashFailed)));
  if (!text::is_valid_utf8(ran->out)) return std::unexpected(git_run::git_non_utf8_error());
  std::vector<std::string> ids;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    ids.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Ids belong to files by position alone. With a count that differs, an id could be compared
  // against the wrong file, so the whole result is refused.
  if (ids.size() != queue.size()) return std::unexpected(git_run::ModuleGitError::of(std::string(kHashFailed)));
  return ids;
}

using detail::lossy;

}  // namespace

// A file reaches hashing only if the commit knows it and it can be opened. For example, with a and
// b committed and b and c on disk, c is pending as added, b is hashed and pending only if its id
// differs, and a is found by the last loop as removed.
std::expected<std::vector<std::string>, git_run::ModuleGitError> scan_local_changes(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings,
    const std::string& commit) {
  auto committed = committed_files(paths, settings, commit);
  if (!committed) return std::unexpected(committed.error());
  KnownPaths known;
  for (const auto& [path, id] : *committed) known.insert(path);
  auto current = list_worktree_entries(root, paths.git_dir, known);
  if (!current) return std::unexpected(current.error());

  std::vector<std::string> pending;
  std::vector<std::string> queue;
  std::set<std::string, std::less<>> current_raw;
  for (const auto& file : *current) {
    current_raw.insert(file.raw);
    if (!committed->contains(file.raw)) {
      pending.push_back(file.path);
      continue;
    }
    // The explicit length 2 keeps the NUL in the searched set; built from the literal alone, the
    // view would end before it. Files not in the commit have already been handled above, so a line
    // feed in their names is no error.
    if (file.raw.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      return std::unexpected(git_run::ModuleGitError::of("module_git: a module path contains a newline"));
    }
    if (can_open(root / file.raw)) {
      queue.push_back(file.raw);
    } else {
      pending.push_back(file.path);
    }
  }
  if (!queue.empty()) {
    auto ids = hash_files(root, queue);
    if (!ids) return std::unexpected(ids.error());
    for (std::size_t i = 0; i < queue.size(); ++i) {
      // The lookup cannot miss, because only paths found in `committed` were queued.
      if ((*ids)[i] != committed->find(queue[i])->second) pending.push_back(lossy(queue[i]));
    }
  }
  for (const auto& [raw, id] : *committed) {
    if (current_raw.contains(raw)) continue;
    // Absence from the listing does not prove removal when is_unlisted_worktree_path holds for the
    // path, so such a path is not reported. Private source paths are the exception: once committed
    // and not listed, they are pending either way.
    if (!is_unlisted_worktree_path(raw) || is_private_source_path(raw)) pending.push_back(lossy(raw));
  }
  std::ranges::sort(pending);
  // Different raw names can turn into the same text once invalid bytes become U+FFFD. unique drops
  // only neighbouring duplicates, so the sort has to come first.
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  return pending;
}

}  // namespace kavro::module_git
