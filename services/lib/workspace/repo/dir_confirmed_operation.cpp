/*
 * A folder change is confirmed by comparing digests: the tree is walked, its digest compared with
 * the revision the caller reviewed, and the inventory handed on to apply_directory_operation. The
 * first walk supplies the paths whose destinations and grants are checked; the second supplies the
 * inventory that is acted on. Because both must match the same revision, the grants proven for the
 * first also cover the second. Refusals travel as RepoErrorCode, into which path and commit errors
 * are converted.
 */
#include "repo/dir_confirmed_operation.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "limit_settings/session_settings.hpp"
#include "repo/dir_grant_checks.hpp"
#include "repo/dir_inventory.hpp"
#include "repo/dir_operation.hpp"
#include "repo/dir_walk.hpp"
#include "repo/directory_listing.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"

namespace kavro::repo {
namespace {

using Kind = RepoErrorCode::Kind;
using Outcome = std::expected<DirectoryOperationReport, RepoErrorCode>;

// Counts separators plus one: "a/b/c" gives 3. An empty path would give 1, so callers pass
// non-empty paths.
std::uint64_t segment_count(std::string_view path) {
  return static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// `inner` is `outer` or lies below it.
bool within(std::string_view inner, std::string_view outer) {
  // The '/' test keeps siblings with a common prefix apart: "a/bc" starts with "a/b" but is not
  // inside it, while "a/b/c" is.
  return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// Every path the move would create must be a valid repository path within
// the folder-level limit of repository capture.
std::expected<void, RepoErrorCode> check_destination_paths(const DirectoryInventory& inventory,
                                                           std::string_view destination, std::uint64_t depth_max) {
  auto within_depth = [&](std::uint64_t levels) -> std::expected<void, RepoErrorCode> {
    // A path exactly at the limit passes; with a limit of 3, only 4 levels or more are refused.
    if (levels > depth_max) {
      return std::unexpected(RepoErrorCode::invalid_path_with_message(depth_limit_message(levels, depth_max)));
    }
    return {};
  };
  for (const auto& [path, entry] : inventory.directories) {
    std::string rebased = inventory_entry_path(inventory, path, destination);
    if (auto checked = checked_repo_dir_path(rebased); !checked) {
      return std::unexpected(repo_error_from_path_error(checked.error()));
    }
    if (auto depth = within_depth(segment_count(rebased)); !depth) return depth;
  }
  for (const auto& file : inventory.files) {
    std::string rebased = inventory_entry_path(inventory, file.path, destination);
    if (auto checked = checked_repo_file_path(rebased); !checked) {
      return std::unexpected(repo_error_from_path_error(checked.error()));
    }
    // The last segment is the file's own name, not a folder level: a file that would land at
    // "x/y/f.txt" has 3 segments and counts as 2 levels.
    if (auto depth = within_depth(segment_count(rebased) - 1); !depth) return depth;
  }
  return {};
}

// The digest is recomputed from the inventory on each call, so a change that alters it between
// review and walk shows up as kStaleRevision.
std::expected<void, RepoErrorCode> matches(const DirectoryInventory& inventory, std::string_view revision) {
  if (directory_inventory_digest(inventory) != revision) return dir_refusal(Kind::kStaleRevision);
  return {};
}

}  // namespace

bool is_revision_text(std::string_view revision) {
  return revision.size() == 64 && std::all_of(revision.begin(), revision.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::string, RepoErrorCode> optional_dir_path(std::string_view path, bool allow_root) {
  if (path.empty()) {
    if (allow_root) return std::string();
    return dir_refusal(Kind::kInvalidPath);
  }
  if (path.ends_with('/')) return dir_refusal(Kind::kInvalidPath);
  if (has_control_character(path)) return dir_refusal(Kind::kInvalidPath);
  auto checked = checked_repo_dir_path(path);
  // A path that the check would accept only in altered form is refused, so the folder acted on is
  // named exactly as the caller wrote it.
  if (!checked || *checked != path) return dir_refusal(Kind::kInvalidPath);
  return std::move(*checked);
}

// Only a snapshot: the name can still be taken after this returns, so success does not reserve it.
std::expected<void, RepoErrorCode> ensure_destination_absent(const fs::SharedDirFd& root,
                                                             std::string_view destination) {
  auto split = split_repo_path(destination);
  if (!split) return dir_refusal(Kind::kInvalidPath);
  auto parent = open_repo_directory(root, split->directory);
  if (!parent) return std::unexpected(parent.error());
  auto st = fs::status_at(**parent, split->file_name);
  // A failed status says nothing about whether the name is free, so it must not pass as absent.
  if (!st) return dir_refusal(Kind::kUnavailable);
  if (st->has_value()) return dir_refusal(Kind::kAlreadyExists);
  return {};
}

boost::asio::awaitable<std::expected<DirectoryOperationReport, RepoErrorCode>> confirmed_directory_operation(
    const request::RequestSession& session, std::string path, std::string revision,
    std::optional<std::string> destination) {
  // The callers establish these; they are checked again here because a
  // slip would walk the root or move a folder into itself.
  if (!optional_dir_path(path, false)) co_return dir_refusal(Kind::kInvalidPath);
  if (destination) {
    if (!optional_dir_path(*destination, false)) co_return dir_refusal(Kind::kInvalidPath);
    // Tested in both directions: for the folder "a/b", the destinations "a/b", "a/b/c" and "a" are
    // all refused, while "a/c" is allowed.
    if (within(*destination, path) || within(path, *destination)) co_return dir_refusal(Kind::kInvalidPath);
  }

  auto settings = co_await limit_settings::load_files_settings(session);
  if (!settings) co_return dir_refusal(Kind::kUnavailable);

  // The folder itself is checked before the module is opened or walked, so a caller without a
  // grant for it is refused before learning whether it exists or has changed.
  std::vector<DirectoryGrantCheck> operand_check{directory_grant_check(path)};
  auto operand_granted = co_await check_directory_grants(session, std::move(operand_check));
  if (!operand_granted) co_return std::unexpected(operand_granted.error());

  auto root = open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(repo_error_from_commit_error(root.error()));
  // A malformed revision could never equal a digest, so it is refused before the cost of a walk.
  if (!is_revision_text(revision)) co_return dir_refusal(Kind::kStaleRevision);

  auto first = walk_repo_directory(*root, path);
  if (!first) co_return std::unexpected(first.error());
  if (destination) {
    auto checked = check_destination_paths(*first, *destination, settings->snapshot_depth_max);
    if (!checked) co_return std::unexpected(checked.error());
  }
  // This views the buffer of `destination`, which therefore must not be moved from until the grant
  // check has finished; the move happens only in the last call.
  std::optional<std::string_view> grant_destination;
  if (destination) grant_destination = *destination;
  // Now the grants are asked for what the walk found, and for the destination of a move, not just
  // for the folder's own name.
  auto granted = co_await check_directory_grants(session, directory_grant_checks(*first, grant_destination));
  if (!granted) co_return std::unexpected(granted.error());
  // Compared only after the grants, so a caller who lacks one gets that refusal and not a hint
  // that the tree has changed.
  if (auto same = matches(*first, revision); !same) co_return std::unexpected(same.error());

  // Walked again after the proof: the window between review and action
  // narrows to the operation itself, which checks each entry as it goes.
  auto second = walk_repo_directory(*root, path);
  if (!second) co_return std::unexpected(second.error());
  if (auto same = matches(*second, revision); !same) co_return std::unexpected(same.error());
  // Left until just before the operation, to keep short the time in which another writer could
  // take the name.
  if (destination) {
    if (auto absent = ensure_destination_absent(*root, *destination); !absent) {
      co_return std::unexpected(absent.error());
    }
  }
  // The second inventory is passed on, being the more recent of the two. From here on the disk may
  // change, so an error no longer implies an untouched tree.
  auto report = co_await apply_directory_operation(*second, *root, session, std::move(destination));
  co_return report;
}

}  // namespace kavro::repo
