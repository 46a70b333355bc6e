/*
 * Walks a repository directory level by level and returns its entries in one repeatable order.
 * Arguments are checked first, then a queue of open directories drives the loop: read_level
 * filters and sorts one directory, and the loop queues its subdirectories, passes over entries up
 * to the cursor and collects the rest until the limit. The cursor works only because a later call
 * meets unchanged entries in the same order, so sorting and queueing must stay deterministic.
 */
#include "repo/directory_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "repo/adjacent_temp_file.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::repo {
namespace {

// A directory opened but not yet read. depth_left counts this level too: with depth 2 the start
// has 2 and its subdirectories 1, so their entries are listed but nothing below them is opened.
struct Pending {
  fs::SharedDirFd dir;
  std::string path;
  std::uint32_t depth_left;
};

struct Found {
  std::string name;
  std::string path;
  bool directory;
};

// Leading and trailing Unicode white space, then every trailing '/'.
std::string_view normalise(std::string_view path) {
  // White space goes first, so that " src// " becomes "src". A lone "/" becomes empty and so means
  // the root, while "/src" keeps its slash and is refused later as absolute.
  path = text::trim_unicode(path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string child_path(std::string_view parent, std::string_view name) {
  // No slash in front under the root, or the path would never equal a cursor, which cannot start
  // with one.
  if (parent.empty()) return std::string(name);
  return fmt::format("{}/{}", parent, name);
}

// The listable entries of one directory, sorted by name in byte order.
std::expected<std::vector<Found>, RepoCommitError> read_level(const Pending& level) {
  auto names = fs::list_names(*level.dir);
  if (!names) {
    bool opening = names.error().stage == fs::ListNamesError::Stage::kOpen;
    return std::unexpected(
        RepoCommitError::io(opening ? "read repo directory" : "read repo directory entry", names.error().error));
  }
  std::vector<Found> out;
  for (auto& name : *names) {
    if (!text::is_valid_utf8(name) || name.starts_with(kAdjacentTempPrefix) || check_path_segment(name)) continue;
    std::string path = child_path(level.path, name);
    if (projection_exclusion(path) != ProjectionClass::kCanonical) continue;
    auto st = fs::status_at(*level.dir, name);
    if (!st) return std::unexpected(RepoCommitError::io("inspect repo directory entry", st.error()));
    if (!st->has_value()) continue;  // vanished since it was read
    mode_t mode = (*st)->st_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) continue;
    out.push_back(Found{std::move(name), std::move(path), S_ISDIR(mode)});
  }
  // Directory reads promise no order; names within one directory are unique, so this sort leaves
  // no ties.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::expected<std::optional<DirectoryListing>, RepoCommitError> list_directory_entries(
    const module::RepoTarget& target, std::string_view path, std::uint32_t depth, std::uint64_t limit,
    std::optional<std::string_view> after) {
  auto root = open_repo_path(target);
  if (!root) {
    const auto& source = root.error().source();
    // A missing module directory is an empty answer, not an error, and it wins over bad arguments:
    // depth 0 on such a module still returns nothing.
    if (root.error().kind() == RepoCommitError::Kind::kIo && source && source->os_error == ENOENT) {
      return std::optional<DirectoryListing>();
    }
    return std::unexpected(root.error());
  }
  if (depth < 1 || depth > kMaxListingDepth) {
    return std::unexpected(RepoCommitError::invalid_directory("directory listing depth must be 1..=1024"));
  }
  if (limit < 1 || limit > kMaxListingEntries) {
    return std::unexpected(RepoCommitError::invalid_directory("directory listing limit must be 1..=100000"));
  }
  std::string_view dir_path = normalise(path);
  if (dir_path.starts_with('/')) {
    return std::unexpected(RepoCommitError::invalid_directory("repo path must be relative"));
  }
  std::optional<std::string_view> cursor;
  if (after) {
    cursor = normalise(*after);
    // Checked after normalising, so "/" counts as blank as well.
    if (cursor->empty()) return std::unexpected(RepoCommitError::invalid_directory("after path cannot be blank"));
    if (cursor->starts_with('/')) {
      return std::unexpected(RepoCommitError::invalid_directory("repo path must be relative"));
    }
  }
  auto segments = repo_dir_segments(dir_path);
  if (!segments) return std::unexpected(segments.error());
  if (!dir_path.empty()) {
    if (auto included = ensure_not_excluded(dir_path); !included) return std::unexpected(included.error());
  }

  auto start = open_repo_dir_nofollow(*root, std::vector<std::string>(segments->begin(), segments->end()));
  if (!start) {
    const auto& source = start.error().source();
    if (source && source->os_error == ENOTDIR) {
      return std::unexpected(RepoCommitError::invalid_directory("not a directory"));
    }
    return std::unexpected(start.error());
  }
  if (!start->has_value()) return std::optional<DirectoryListing>();

  DirectoryListing listing;
  listing.path = std::string(dir_path);
  listing.depth = depth;
  listing.after_found = !cursor.has_value();
  bool cursor_mode = cursor.has_value();

  std::deque<Pending> queue;
  queue.push_back(Pending{std::move(**start), listing.path, depth});
  while (!queue.empty()) {
    Pending level = std::move(queue.front());
    queue.pop_front();
    auto found = read_level(level);
    if (!found) return std::unexpected(found.error());
    for (auto& entry : *found) {
      // Tested before an entry is added, so truncated means that at least one more entry was met:
      // with limit 2, a directory of exactly two files ends untruncated. Entries passed over on
      // the way to the cursor do not count.
      if (!cursor_mode && listing.entries.size() >= limit) {
        listing.truncated = true;
        return std::optional<DirectoryListing>(std::move(listing));
      }
      // Subdirectories are opened even before the cursor is met, because what follows it may lie
      // inside them. In the order a, b, a/x, a call with cursor "b" passes over a but must still
      // reach a/x. Each queued directory keeps its descriptor open until its turn.
      if (entry.directory && level.depth_left >= 2) {
        auto child = fs::open_directory_at(*level.dir, entry.name);
        if (child) {
          queue.push_back(
              Pending{std::make_shared<const fs::DirFd>(std::move(*child)), entry.path, level.depth_left - 1});
        } else {
          int e = child.error().os_error;
          // Vanished, became a link or stopped being a directory: not listed below.
          if (e != ENOENT && e != ELOOP && e != ENOTDIR) {
            return std::unexpected(
                RepoCommitError::io("open nested repo directory without symlink traversal", child.error()));
          }
        }
      }
      if (cursor_mode) {
        // An exact match on the full path, so when "src" is listed the cursor is "src/a", not "a".
        // The cursor entry itself is left out. If it is never met, the listing ends with no
        // entries and after_found false.
        if (entry.path == *cursor) {
          cursor_mode = false;
          listing.after_found = true;
        }
        continue;
      }
      // The queue took its own copy of the path above, so moving it out here is harmless.
      listing.entries.push_back(ListingEntry{std::move(entry.path), std::move(entry.name), entry.directory});
    }
  }
  return std::optional<DirectoryListing>(std::move(listing));
}

std::string depth_limit_message(std::uint64_t depth, std::uint64_t allowed) {
  return fmt::format(
      "this path is {} folders deep. Repository capture allows {} folder levels (Settings → Files → Capture).", depth,
      allowed);
}

}  // namespace kavro::repo
