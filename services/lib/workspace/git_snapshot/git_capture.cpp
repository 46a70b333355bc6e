/*
 * Captures a module's files as a git tree, whole or only at dirty paths, and also grafts parts of
 * one tree onto another and reads single blobs back. A capture checks the ids it was given,
 * streams file content into a blob pack, finishes the pack, writes the tree and compares it with
 * the earlier one. The incremental capture and the graft first load the base tree into the index,
 * then clear everything at the given roots and add what belongs there now. That order lets paths
 * outside the roots carry over without being read.
 */
#include "git_snapshot/git_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ranges>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "conversion/capture_gate.hpp"
#include "error/try.hpp"
#include "git_snapshot/blob_pack.hpp"
#include "git_snapshot/capture_errors.hpp"
#include "git_snapshot/capture_walk.hpp"
#include "git_snapshot/captured_tree.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "git_snapshot/name_status.hpp"
#include "git_snapshot/store_upkeep.hpp"
#include "repo/directory_listing.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_path.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::repo_message_error;
using repo::RepoCommitError;

// The store must hold `id` as a tree.
std::expected<void, RepoCommitError> require_tree(const GitCommandRoot& root, const std::string& id) {
  // git ends the type with a newline, so the comparison includes it.
  KAVRO_TRY(const auto kind, run_private_git(root, {"cat-file", "-t", id}));
  if (kind != "tree\n") return std::unexpected(repo_message_error("acknowledged Git object is not a tree"));
  return {};
}

// `from` is the older tree; swapping the two would report additions as deletions.
std::expected<std::vector<GitChange>, RepoCommitError> tree_changes(const GitCommandRoot& root, std::string from,
                                                                    std::string to) {
  KAVRO_TRY(const auto diff, run_private_git(root, diff_tree_args(std::move(from), std::move(to))));
  return parse_name_status(diff);
}

// The walk yields names in directory order, so the order by path bytes is made here: "a.txt" comes
// before "a/b" because '.' sorts below '/'.
void sort_by_path(std::vector<CapturedFile>& files) {
  std::ranges::sort(files, [](const CapturedFile& a, const CapturedFile& b) { return a.path < b.path; });
}

// Dirty paths in byte order without repeats and without paths below another.
std::expected<std::vector<std::string>, RepoCommitError> dirty_roots(std::vector<std::string> paths) {
  std::ranges::sort(paths);
  const auto [first, last] = std::ranges::unique(paths);
  paths.erase(first, last);
  // Views into `paths`, which is not resized from here on.
  std::unordered_set<std::string_view> taken;
  // Kept paths are only marked in this pass. Moving a string out now could invalidate the view of
  // it in `taken`, which later paths still look up.
  std::vector<bool> keep(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    // A single excluded path fails the whole call, unlike the walk, which passes over excluded
    // names.
    if (repo::projection_exclusion(path) != repo::ProjectionClass::kCanonical) {
      return std::unexpected(RepoCommitError::excluded_path(std::string(path)));
    }
    // Sorted, so every root that contains `path` was taken before it.
    bool below = false;
    // Looking at the previous root alone would not do: "a", "a-b", "a/c" sort in this order, and
    // "a/c" is below "a", not "a-b". Each ancestor is therefore looked up, which leaves the roots
    // "a" and "a-b".
    for (auto slash = path.find('/'); slash != std::string_view::npos && !below; slash = path.find('/', slash + 1)) {
      below = taken.contains(path.substr(0, slash));
    }
    if (below) continue;
    taken.insert(path);
    keep[i] = true;
  }
  std::vector<std::string> roots;
  roots.reserve(taken.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (keep[i]) roots.push_back(std::move(paths[i]));
  }
  return roots;
}

// What `ls-tree -r -z` with `options` lists of `tree` at or below the roots:
// one listing for many roots, in batches that keep each command line small.
std::expected<std::string, RepoCommitError> tree_listing(const GitCommandRoot& root,
                                                         const std::vector<std::string>& options,
                                                         const std::string& tree,
                                                         const std::vector<std::string>& roots) {
  constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
  std::string out;
  // Without roots no command runs. An ls-tree with no paths would list the entire tree instead of
  // nothing.
  for (std::size_t next = 0; next < roots.size();) {
    std::vector<std::string> args = {"ls-tree", "-r", "-z"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(tree);
    args.emplace_back("--");
    std::size_t bytes = 0;
    // The test for zero lets a path longer than a batch go alone, so the loop always advances.
    // Three roots of 100 KiB make two commands: two fit into 256 KiB and the third starts the next
    // batch.
    while (next < roots.size() && (bytes == 0 || bytes + roots[next].size() <= kBatchBytes)) {
      bytes += roots[next].size() + 1;
      args.push_back(roots[next++]);
    }
    auto listed = run_private_git(root, std::move(args));
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Each record ends in a NUL, so batches join without a separator, and since no root lies below
    // another, no file is listed twice.
    out += *listed;
  }
  return out;
}

// Removal lines for everything the base tree holds at or below the roots.
std::expected<std::string, RepoCommitError> removal_lines(const GitCommandRoot& root, const std::string& base,
                                                          const std::vector<std::string>& roots) {
  KAVRO_TRY(const auto listed, tree_listing(root, {"--name-only"}, base, roots));
  std::string lines;
  for (auto name : std::views::split(std::string_view(listed), '\0')) {
    // The NUL after the last name leaves an empty piece, which must not become a removal line.
    if (!name.empty()) append_index_removal(lines, std::string_view(name.begin(), name.end()));
  }
  return lines;
}

// The errors that mean the path no longer leads to an entry without passing through a link: a link
// refused by O_NOFOLLOW, a non-directory in an ancestor's place, or a missing name.
bool gone(int number) { return number == ELOOP || number == ENOTDIR || number == ENOENT; }

// What one dirty root holds now: nothing (gone), a directory or a file, with
// its open handle and status.
struct DirtyEntry {
  // Owned while not negative. A caller that passes the descriptor on must leave -1 behind, or the
  // destructor closes it a second time. Copying an entry would do the same, hence the unique_ptr
  // around it.
  int fd = -1;
  struct stat status {};
  ~DirtyEntry() {
    if (fd >= 0) ::close(fd);
  }
};

// A dirty root that is itself a symbolic link goes to `links`.
std::expected<std::optional<std::unique_ptr<DirtyEntry>>, RepoCommitError> open_dirty_root(
    const fs::DirFd& module_root, std::string_view path, std::vector<std::string>& links) {
  using Found = std::optional<std::unique_ptr<DirtyEntry>>;
  // Opening "." yields a separate descriptor for the root, so `parent` can own and replace its
  // handle while the caller's stays open.
  const int start = ::openat(module_root.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (start < 0) return io_failure("open incremental root", errno);
  fs::DirFd parent(start);
  std::string_view rest = path;
  // O_NOFOLLOW guards only the final component of a path, so each ancestor is opened by itself:
  // for "a/b/c.md" first "a", then "b" inside it, which leaves "c.md" as the last name.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string segment(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    // c_str() would end at an embedded NUL and open a different, shorter name.
    if (segment.find('\0') != std::string::npos) return io_failure("open incremental ancestor", EINVAL);
    const int fd = ::openat(parent.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A vanished ancestor means that nothing exists at the root any more, which is a valid state
      // and not a failure.
      if (gone(errno)) return Found{};
      return io_failure("open incremental ancestor", errno);
    }
    parent = fs::DirFd(fd);
  }
  const std::string last(rest);
  if (last.find('\0') != std::string::npos) return io_failure("open incremental entry", EINVAL);
  // The type first, so a pipe, socket or device is never opened.
  struct stat kind {};
  if (::fstatat(parent.get(), last.c_str(), &kind, AT_SYMLINK_NOFOLLOW) != 0) {
    if (gone(errno)) return Found{};
    return io_failure("inspect incremental entry", errno);
  }
  // A link is recorded and then falls under the next test, so the caller gets no entry to capture.
  if (S_ISLNK(kind.st_mode)) links.emplace_back(path);
  if (!S_ISDIR(kind.st_mode) && !S_ISREG(kind.st_mode)) return Found{};
  auto entry = std::make_unique<DirtyEntry>();
  entry->fd = ::openat(parent.get(), last.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (entry->fd < 0) {
    if (gone(errno)) return Found{};
    return io_failure("open incremental entry", errno);
  }
  // Taken from the descriptor, so that it describes what was really opened. The caller picks its
  // branch by this status, and the recheck after reading starts from it.
  if (::fstat(entry->fd, &entry->status) != 0) return io_failure("inspect incremental entry", errno);
  return Found{std::move(entry)};
}

// "a/b/c.md" gives 3. For a directory this is its depth in a full walk; for a file it is one more
// than the depth of the directory that holds it.
std::size_t segment_count(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')) + 1; }

}  // namespace

std::expected<bool, RepoCommitError> store_holds_tree(const conversion::CaptureRoot& root, const std::string& tree) {
  auto id = parse_git_object_id(tree);
  // A malformed id is answered with false; errors are left for git commands or a command root that
  // fail.
  if (!id) return false;
  KAVRO_TRY(auto command_root, create_git_command_root(*root.root));
  // --batch-check answers "<id> missing" for an absent object instead of failing.
  KAVRO_TRY(const auto checked, run_private_git(command_root, {"cat-file", "--batch-check"}, *id + "\n"));
  // For a present object the answer is "<id> <type> <size>", so a blob with this id gives false as
  // well.
  return checked.starts_with(*id + " tree ");
}

std::expected<GitCapture, RepoCommitError> capture_git_snapshot(const conversion::CaptureRoot& root,
                                                                const std::optional<std::string>& acknowledged_tree) {
  KAVRO_TRY(auto command_root, create_git_command_root(*root.root));
  // Held until the function returns, so it spans the blob writes, the tree and the comparison.
  KAVRO_TRY(const auto under_way, begin_store_capture(command_root));
  std::optional<std::string> acknowledged;
  if (acknowledged_tree) {
    // The acknowledged tree is checked before the walk, so a bad id fails before any file is read.
    KAVRO_TRY(auto id, parse_git_object_id(*acknowledged_tree));
    KAVRO_TRY_VOID(require_tree(command_root, id));
    acknowledged = std::move(id);
  }

  GitCapture capture;
  BlobMap blobs;
  {
    BlobPack pack(command_root);
    std::uint64_t budget = root.limits.snapshot_entries_max;
    KAVRO_TRY_VOID(walk_capture_subtree(*root.root, "", 0, capture.files, capture.links, root.limits, budget, pack));
    // Consumes the pack and returns the blob id for each path, which the tree needs; the pack must
    // be finished before write_captured_tree runs.
    KAVRO_TRY(blobs, finish_blob_pack(std::move(pack)));
  }
  sort_by_path(capture.files);
  std::ranges::sort(capture.links);
  KAVRO_TRY(capture.tree, write_captured_tree(command_root, blobs, {}));
  if (acknowledged) {
    KAVRO_TRY(capture.changes, tree_changes(command_root, std::move(*acknowledged), capture.tree));
  }
  return capture;
}

std::expected<GitCapture, RepoCommitError> capture_incremental_git_snapshot(const conversion::CaptureRoot& root,
                                                                            const std::string& base_tree,
                                                                            std::vector<std::string> dirty_paths) {
  auto base = parse_git_object_id(base_tree);
  if (!base) return std::unexpected(std::move(base.error()));
  auto command_root = create_git_command_root(*root.root);
  if (!command_root) return std::unexpected(std::move(command_root.error()));
  auto under_way = begin_store_capture(*command_root);
  if (!under_way) return std::unexpected(std::move(under_way.error()));
  if (auto tree = require_tree(*command_root, *base); !tree) return std::unexpected(std::move(tree.error()));
  // Paths outside the dirty roots reach the new tree through this index. If the base holds "a/x",
  // "a/y" and "b", "a" is dirty and the disk now has only "a/x", the result is "a/x" and "b", and
  // the comparison reports "a/y" as deleted.
  if (auto read = run_private_git(*command_root, {"read-tree", *base}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // With no dirty paths there is nothing to remove or add, so the result is the base tree without
  // changes.
  auto roots = dirty_roots(std::move(dirty_paths));
  if (!roots) return std::unexpected(std::move(roots.error()));

  const conversion::CaptureLimits& limits = root.limits;
  // Listed from the base and not from the disk, since files that have vanished can only be found
  // there.
  auto removals = removal_lines(*command_root, *base, *roots);
  if (!removals) return std::unexpected(std::move(removals.error()));
  const std::string index_prefix = std::move(*removals);
  std::vector<CapturedFile> files;
  std::vector<std::string> links;
  BlobMap blobs;
  {
    BlobPack pack(*command_root);
    for (const std::string& dirty : *roots) {
      auto found = open_dirty_root(*root.root, dirty, links);
      if (!found) return std::unexpected(std::move(found.error()));
      // Nothing is captured for a root that is gone; the removal lines alone take its old entries
      // out of the tree.
      if (!*found) continue;
      // Unwraps the expected, the optional and the unique_ptr in turn.
      DirtyEntry& entry = ***found;
      const std::size_t segments = segment_count(dirty);
      if (S_ISDIR(entry.status.st_mode)) {
        // The handle moves to `dir`, and the -1 left behind stops the entry's destructor from
        // closing it.
        fs::DirFd dir(std::exchange(entry.fd, -1));
        std::uint64_t budget = limits.snapshot_entries_max;
        auto walked = walk_capture_subtree(dir, dirty, segments, files, links, limits, budget, pack);
        if (!walked) return std::unexpected(std::move(walked.error()));
      } else if (S_ISREG(entry.status.st_mode)) {
        if (dirty.size() > repo::kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
        // A file is measured by the directory holding it, as in a full walk: "a/b/c.md" has 3
        // segments and counts as depth 2.
        if (segments - 1 > limits.snapshot_depth_max) {
          return std::unexpected(
              repo_message_error(repo::depth_limit_message(segments - 1, limits.snapshot_depth_max)));
        }
        // `files` also holds the records of earlier roots, so this limit applies across all of
        // them.
        if (files.size() >= limits.snapshot_files_max) {
          return files_limit_failure(limits.snapshot_files_max);
        }
        auto record = capture_repo_file(fs::FileFd(std::exchange(entry.fd, -1)), entry.status, dirty, pack,
                                        "recheck incremental entry");
        if (!record) return std::unexpected(std::move(record.error()));
        files.push_back(std::move(*record));
      }
    }
    auto finished = finish_blob_pack(std::move(pack));
    if (!finished) return std::unexpected(std::move(finished.error()));
    blobs = std::move(*finished);
  }

  GitCapture capture;
  capture.links = std::move(links);
  std::ranges::sort(capture.links);
  // Set even without roots, because an unset value stands for the whole tree, as after a full
  // capture.
  capture.link_roots = *roots;
  auto tree = write_captured_tree(*command_root, blobs, index_prefix);
  if (!tree) return std::unexpected(std::move(tree.error()));
  capture.tree = std::move(*tree);
  auto changes = tree_changes(*command_root, *base, capture.tree);
  if (!changes) return std::unexpected(std::move(changes.error()));
  capture.changes = std::move(*changes);

  // Only what git reports as new content at a path is handed on.
  std::unordered_set<std::string_view> changed;
  // The views point into `capture.changes`, which must stay untouched until the files have been
  // filtered. Deletions add nothing because they leave no content, and a rename counts under its
  // new path.
  for (const GitChange& change : capture.changes) {
    if (const auto* added = std::get_if<GitAdded>(&change)) changed.insert(added->path);
    if (const auto* modified = std::get_if<GitModified>(&change)) changed.insert(modified->path);
    if (const auto* renamed = std::get_if<GitRenamed>(&change)) changed.insert(renamed->to);
  }
  // The tree holds every captured file, but the records are narrowed: a dirty directory with ten
  // files of which one was edited yields one record.
  for (auto& file : files) {
    if (changed.contains(file.path)) capture.files.push_back(std::move(file));
  }
  sort_by_path(capture.files);
  return capture;
}

// Returns the base tree with everything at and below `paths` replaced by what `from` holds there.
// With "a/x" and "b" in the base, "a/y" and another "b" in `from`, and "a" as the only path, the
// result has "a/y" and the base's "b".
std::expected<std::string, RepoCommitError> graft_tree(const fs::DirFd& module_root, const std::string& base,
                                                       const std::string& from, std::vector<std::string> paths) {
  KAVRO_TRY(auto base_id, parse_git_object_id(base));
  KAVRO_TRY(auto from_id, parse_git_object_id(from));
  KAVRO_TRY(auto command_root, create_git_command_root(module_root));
  KAVRO_TRY_VOID(require_tree(command_root, base_id));
  KAVRO_TRY_VOID(require_tree(command_root, from_id));
  KAVRO_TRY(auto roots, dirty_roots(std::move(paths)));
  if (roots.empty()) return base_id;
  KAVRO_TRY(const auto read, run_private_git(command_root, {"read-tree", base_id}));
  static_cast<void>(read);
  // A root that `from` lacks gets removal lines and no new entries, so it disappears from the
  // result.
  KAVRO_TRY(const auto removals, removal_lines(command_root, base_id, roots));
  // What `from` holds at and below the roots: "<mode> blob <id>\t<path>\0"
  // for each file.
  KAVRO_TRY(const auto listed, tree_listing(command_root, {}, from_id, roots));
  BlobMap grafted;
  for (auto item : std::views::split(std::string_view(listed), '\0')) {
    const std::string_view line(item.begin(), item.end());
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    const auto kind = line.find(" blob ");
    // The type must come before the tab. Otherwise a submodule entry whose path contains " blob "
    // would be taken for a file.
    if (tab == std::string_view::npos || kind == std::string_view::npos || kind > tab) {
      return std::unexpected(repo_message_error("invalid Git tree listing"));
    }
    // " blob " is 6 characters long. In "100644 blob <id>\t<path>" it starts at 6, so the id runs
    // from 12 to the tab at 52, which makes 40 characters.
    KAVRO_TRY(auto blob, parse_git_object_id(line.substr(kind + 6, tab - kind - 6)));
    grafted.emplace(std::string(line.substr(tab + 1)), std::move(blob));
  }
  // Listed modes are not carried over: each grafted entry is written as 100644.
  return write_captured_tree(command_root, grafted, removals);
}

std::expected<std::optional<std::string>, RepoCommitError> captured_tree_blob(const fs::DirFd& module_root,
                                                                              const std::string& tree,
                                                                              const std::string& path,
                                                                              std::uint64_t limit) {
  KAVRO_TRY(auto id, parse_git_object_id(tree));
  KAVRO_TRY(auto command_root, create_git_command_root(module_root));
  // "<mode> blob <id>\t<path>\0", or nothing when the tree holds no file there.
  KAVRO_TRY(const auto listed, run_private_git(command_root, {"ls-tree", "-z", "--full-tree", id, "--", path}));
  const std::string_view line(listed);
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto fields = line.substr(0, tab);
  const auto kind = fields.find(" blob ");
  // A directory is listed with the type "tree" and so gives nothing. Requiring the rest to be
  // exactly the path and one NUL also rules out several records, as for "a/", which lists the
  // contents of "a".
  if (kind == std::string_view::npos || line.substr(tab + 1) != path + '\0') return std::nullopt;
  KAVRO_TRY(auto blob, parse_git_object_id(fields.substr(kind + 6)));
  // The size is asked for first, so a blob over the limit is refused before its content is loaded.
  KAVRO_TRY(const auto size, run_private_git(command_root, {"cat-file", "-s", blob}));
  std::uint64_t bytes = 0;
  const auto digits = std::string_view(size).substr(0, size.find('\n'));
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  // An empty answer, a stray character and a number beyond 64 bits all end here.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(repo_message_error("invalid Git blob size"));
  }
  // A blob of exactly `limit` bytes is still returned.
  if (bytes > limit) return std::unexpected(repo_message_error("captured Git blob exceeds the limit"));
  KAVRO_TRY(auto content, run_private_git(command_root, {"cat-file", "blob", blob}));
  // An empty file comes back as an empty string, distinct from the nullopt for a path without a
  // file.
  return std::optional<std::string>(std::move(content));
}

}  // namespace kavro::git_snapshot
