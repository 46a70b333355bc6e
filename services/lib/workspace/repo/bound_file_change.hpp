#pragma once
// Renaming and unlinking one regular file inside directories already opened
// from the module root without following links. A rename never replaces what
// is at the destination, and every change is followed by a sync of the
// directories it touched; a failed sync is reported as unknown durability,
// never as a plain failure, because the change is already on disk.

#include <cstdint>
#include <expected>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// Moves `from_name` of `from_dir` to `to_name` of `to_dir`; the paths name the
// file in errors. Gives the size the source had when inspected.
// kSourceMissing; kIo "inspect bound repo move source"; kInvalidName "only
// regular files can be moved"; kAlreadyExists (a file or folder is there);
// kAtomicNoReplaceUnavailable; kIo "move bound repo file without
// replacement"; kMoveUnknown when a sync after the rename fails.
[[nodiscard]] std::expected<std::uint64_t, RepoCommitError> move_bound_repo_file(
    const fs::DirFd& from_dir, std::string_view from_name, const fs::DirFd& to_dir, std::string_view to_name,
    std::string_view from_path, std::string_view to_path, bool same_directory);

// Unlinks the regular file `name` of `dir`: true when it was deleted, false
// when it was not there (also when it vanished before the unlink). kIo
// "inspect bound repo deletion" / "delete bound repo file"; kInvalidName
// "only regular files can be deleted"; kDeleteUnknown when the directory sync
// after the unlink fails.
[[nodiscard]] std::expected<bool, RepoCommitError> delete_bound_repo_file(const fs::DirFd& dir, std::string_view name,
                                                                          std::string_view path);

}  // namespace kavro::repo
