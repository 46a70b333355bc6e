#pragma once
// Capturing a module's files into the watcher's private git store: the whole
// tree (a full capture), or only the paths that may have changed on top of
// the tree the projection last acknowledged (an incremental capture). Both
// write a tree, list its changes against the acknowledged tree and return
// the records of the captured files. Blocking: callers run them on a
// blocking worker thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fs/dir_fd.hpp"
#include "git_snapshot/capture_types.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::conversion {
struct CaptureRoot;
}

namespace kavro::git_snapshot {

// Every regular file of the module; `changes` lists the changes from
// `acknowledged_tree` (checked to be a tree in the store) and is empty
// without one.
[[nodiscard]] std::expected<GitCapture, repo::RepoCommitError> capture_git_snapshot(
    const conversion::CaptureRoot& root, const std::optional<std::string>& acknowledged_tree);

// Whether the private store holds `tree` as a tree. False when the store
// lost it (the module folder was replaced, the store removed) or `tree` is no
// object id; an error only when git cannot run in the store.
[[nodiscard]] std::expected<bool, repo::RepoCommitError> store_holds_tree(const conversion::CaptureRoot& root,
                                                                          const std::string& tree);

// `base_tree` with everything at and below each dirty path captured afresh.
// `files` holds only the captured files git reports as added, modified or
// renamed to. A dirty path outside the projection (or the empty path) is
// kExcludedPath.
[[nodiscard]] std::expected<GitCapture, repo::RepoCommitError> capture_incremental_git_snapshot(
    const conversion::CaptureRoot& root, const std::string& base_tree, std::vector<std::string> dirty_paths);

// `base` with everything at and below each of `paths` as `from` holds it
// there (nothing where `from` holds nothing), written to the store under
// `module_root`: the tree a full pass acknowledges when passes beside it
// wrote those paths from `from`. Both must be trees in the store. A path
// outside the projection is kExcludedPath; "captured path is both a file
// and a directory" when a file of one lies where the other has a folder
// outside the paths.
[[nodiscard]] std::expected<std::string, repo::RepoCommitError> graft_tree(const fs::DirFd& module_root,
                                                                           const std::string& base,
                                                                           const std::string& from,
                                                                           std::vector<std::string> paths);

// The bytes of the blob `tree` holds at `path` in the store under
// `module_root`: the very bytes a capture of that tree read of the file,
// whatever the file holds since. Nothing when the tree holds no blob there;
// "captured Git blob exceeds the limit" when the blob is larger than `limit`.
[[nodiscard]] std::expected<std::optional<std::string>, repo::RepoCommitError> captured_tree_blob(
    const fs::DirFd& module_root, const std::string& tree, const std::string& path, std::uint64_t limit);

}  // namespace kavro::git_snapshot
