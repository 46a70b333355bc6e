/*
 * Collects what a publication of the module would contain. The public entry point opens the module
 * root, loads the paths HEAD tracks and hands both to a recursive walk that fills one shared
 * candidate. Each directory is handled in two passes: the first classifies the names and gathers
 * one ignore query, the second opens each unprotected entry and omits, descends into or reads it.
 * Files and omissions count against separate limits, while the byte total runs across the whole
 * walk. The first error ends the walk and the partly filled candidate is dropped.
 */
#include "module_git/source_candidate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "crypto/sha256.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "module_git/adoption.hpp"
#include "module_git/ignore_check.hpp"
#include "module_git/source_paths.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kProtected = "protected path or subtree";
constexpr std::string_view kUnsafeEntry =
    "source contains a link, changed path, or unreadable file; no candidate was prepared";

// Symbolic links, FIFOs, sockets and devices fall under kOther, as does an entry whose status
// could not be read.
enum class EntryKind { kOther, kFile, kDirectory };

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

// State shared by all levels of the recursion. The reference members must outlive the walk, which
// holds because collect_source_candidate keeps the referents in its own frame or its caller's.
struct Walk {
  const std::filesystem::path& root;
  const git_run::ModuleGitPaths& paths;
  const KnownPaths& tracked;
  const std::vector<std::string>& exclusions;
  // Passed on as configured, because record_omission applies the hard ceiling itself; file_bound
  // and byte_bound arrive already capped.
  std::uint64_t repository_files;
  std::uint64_t file_bound;
  std::uint64_t byte_bound;
  bool keep_contents;
  SourceCandidate& candidate;
  // Bytes read so far over the whole tree, not per directory.
  std::uint64_t total = 0;

  std::expected<void, git_run::ModuleGitError> directory(const fs::DirFd& dir, const std::string& prefix);
  std::expected<void, git_run::ModuleGitError> file(fs::FileFd handle, const struct stat& st, std::string path);
};

// `prefix` is the module path of `dir`, empty at the root, so that root entries get "a" and not
// "/a". Each level keeps its directory handle open while it descends, so open descriptors grow
// with the depth of the tree.
std::expected<void, git_run::ModuleGitError> Walk::directory(const fs::DirFd& dir, const std::string& prefix) {
  auto listed = fs::list_names(dir);
  if (!listed) return std::unexpected(publication_error("cannot enumerate source"));
  std::vector<std::string> names = std::move(*listed);
  for (const auto& name : names) {
    if (!text::is_valid_utf8(name)) return std::unexpected(publication_error("source names must be UTF-8"));
  }
  // A fixed order makes the walk, and with it the first failure reported, independent of the order
  // in which the file system lists names. entries[i] and names[i] stay paired from here on.
  std::ranges::sort(names);

  struct Entry {
    std::string path;
    bool is_protected = false;
    EntryKind seen = EntryKind::kOther;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  // The ignore rules are asked once for the whole directory instead of once
  // per entry: the answer for a key depends only on the rules, which the
  // walk never changes, so the decisions are those of one ask per entry. The
  // kind used for the key is confirmed on the opened entry below; an entry
  // that changed in between fails the collection like a swapped path.
  std::vector<std::string> keys;
  for (const auto& name : names) {
    Entry e;
    e.path = prefix.empty() ? name : prefix + "/" + name;
    e.is_protected = is_unlisted_worktree_path(e.path) || is_present_module_config(root, e.path);
    if (!e.is_protected) {
      auto st = fs::status_at(dir, name);
      if (st && st->has_value()) e.seen = kind_of((*st)->st_mode);
      if (e.seen == EntryKind::kFile) keys.push_back(e.path);
      // The trailing slash asks about a directory, so patterns such as "build/" can match; the
      // lookup in the second pass must use the same "build/" key.
      if (e.seen == EntryKind::kDirectory) keys.push_back(e.path + "/");
    }
    entries.push_back(std::move(e));
  }
  IgnoreMatches matches;
  if (!keys.empty()) {
    auto asked = check_ignore_paths(paths.git_dir, root, keys);
    if (!asked) return std::unexpected(asked.error());
    matches = std::move(*asked);
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    if (e.is_protected) {
      // Recorded before the openat below, so a link or special file at a protected path becomes an
      // omission and not a failure.
      auto ok = record_omission(candidate.omitted, e.path, std::string(kProtected), repository_files);
      if (!ok) return ok;
      continue;
    }
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO without a
    // writer from hanging the walk before fstat can reject it.
    const int fd = ::openat(dir.get(), names[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(publication_error(kUnsafeEntry));
    struct stat st {};
    const bool examined = ::fstat(fd, &st) == 0;
    const EntryKind kind = examined ? kind_of(st.st_mode) : EntryKind::kOther;
    // The handle's owner follows from what it is: a directory walks on it,
    // a file is read through it.
    std::optional<fs::DirFd> sub;
    std::optional<fs::FileFd> handle;
    if (kind == EntryKind::kDirectory) {
      sub.emplace(fd);
    } else {
      handle.emplace(fd);
    }
    // Tested only after one of the two owners has taken the descriptor, so the early returns from
    // here on do not leak it.
    if (!examined) return std::unexpected(publication_error("cannot inspect source"));
    if (kind == EntryKind::kOther) {
      return std::unexpected(publication_error("source contains a link or special file; no candidate was prepared"));
    }
    // Also catches an entry whose first status failed: it was never put into the ignore query, so
    // no answer exists for it.
    if (kind != e.seen) return std::unexpected(publication_error(kUnsafeEntry));
    const bool is_dir = kind == EntryKind::kDirectory;
    bool is_tracked = false;
    bool is_ignored = false;
    if (is_dir) {
      // One tracked file anywhere below is enough to keep an ignored directory from being dropped
      // as a whole.
      is_tracked = has_known_path_under(tracked, e.path);
      is_ignored = is_literal_ignore_match(matches, e.path + "/");
    } else {
      is_tracked = tracked.contains(e.path);
      auto match = matches.find(e.path);
      is_ignored = match != matches.end() && !match->second.starts_with("!");
    }
    std::optional<std::string> reason;
    // Exclusions win even over tracked files, whereas an ignore match counts only for untracked
    // ones, as in git. With "docs" excluded, a tracked "docs/a.md" is still left out.
    if (is_excluded_path(e.path, exclusions)) {
      reason = "selected exclusion";
    } else if (is_ignored && !is_tracked) {
      reason = "gitignore";
    }
    if (reason) {
      if (is_dir) *reason += ": whole subtree";
      auto ok = record_omission(candidate.omitted, e.path, std::move(*reason), repository_files);
      if (!ok) return ok;
      continue;
    }
    if (is_dir) {
      auto walked = directory(*sub, e.path);
      if (!walked) return walked;
      continue;
    }
    auto added = file(std::move(*handle), st, std::move(e.path));
    if (!added) return added;
  }
  return {};
}

// Takes ownership of the handle and reads from the descriptor already examined, so type, mode and
// contents belong to the same inode even if the name is replaced meanwhile.
std::expected<void, git_run::ModuleGitError> Walk::file(fs::FileFd handle, const struct stat& st, std::string path) {
  if (candidate.files.size() >= file_bound) {
    return std::unexpected(publication_error("source exceeds Repository files; no candidate was prepared"));
  }
  // The conditional keeps the unsigned subtraction from wrapping.
  const std::uint64_t budget = total > byte_bound ? 0 : byte_bound - total;
  // One byte beyond the budget tells "exactly full" from "too large" without reading the rest.
  // With a bound of 100 and 90 used, at most 11 bytes are read; 10 bring the total to 100 and
  // pass, 11 bring it to 101 and fail.
  auto bytes = fs::read_up_to(handle, budget + 1);
  if (!bytes) return std::unexpected(publication_error("cannot read source"));
  handle.close();
  total += bytes->size();
  if (total > byte_bound) {
    return std::unexpected(publication_error("source exceeds Repository bytes; no candidate was prepared"));
  }
  // Size and digest come from the bytes read, not from st_size, so they agree even if the file
  // grew. Any execute bit counts: 0744 is executable, 0644 is not. `path` is copied here because
  // the contents map may still need it.
  SourceFile f{path, crypto::sha256_hex(*bytes), bytes->size(), (st.st_mode & 0111) != 0};
  candidate.files.push_back(std::move(f));
  if (keep_contents) candidate.contents.emplace(std::move(path), std::move(*bytes));
  return {};
}

}  // namespace

bool is_excluded_path(std::string_view path, const std::vector<std::string>& exclusions) {
  for (const auto& x : exclusions) {
    // The "/" test keeps siblings apart: "docs" covers "docs/a" but not "docs2". The size
    // comparison must come first, as it guards the index.
    if (path == x || (path.size() > x.size() && path.starts_with(x) && path[x.size()] == '/')) return true;
  }
  return false;
}

std::expected<void, git_run::ModuleGitError> record_omission(std::vector<OmittedPath>& omitted, std::string path,
                                                             std::string reason, std::uint64_t repository_files) {
  if (omitted.size() >= std::min(repository_files, kCandidateFileCeiling)) {
    return std::unexpected(publication_error("omission inventory exceeds Repository files; inspection is incomplete"));
  }
  omitted.emplace_back(std::move(path), std::move(reason));
  return {};
}

std::expected<SourceCandidate, git_run::ModuleGitError> collect_source_candidate(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings,
    const std::vector<std::string>& exclusions, const limit_settings::GitLimits& bounds, bool keep_contents) {
  auto opened = open_tree_root(root);
  if (!opened) return std::unexpected(opened.error());
  // An absent root is a separate outcome from a failure to open it, and here it is an error too.
  if (!*opened) return std::unexpected(publication_error("canonical module is missing"));
  auto tracked = tracked_module_paths(paths, settings);
  if (!tracked) return std::unexpected(tracked.error());
  SourceCandidate candidate;
  Walk walk{root,
            paths,
            *tracked,
            exclusions,
            bounds.repository_files,
            std::min(bounds.repository_files, kCandidateFileCeiling),
            std::min(bounds.repository_bytes, kCandidateByteCeiling),
            keep_contents,
            candidate};
  auto walked = walk.directory(**opened, "");
  if (!walked) return std::unexpected(walked.error());
  // Walk order is not byte order of full paths: the walk emits "a/b" before "a.txt", since the
  // name "a" sorts first, yet "." sorts before "/". The lists go into review digests, so their
  // order must depend on the paths alone.
  std::ranges::sort(candidate.files, {}, &SourceFile::path);
  std::ranges::sort(candidate.omitted);
  return candidate;
}

}  // namespace kavro::module_git
