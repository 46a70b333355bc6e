#pragma once
// The path checks of a capture: whether a path's last segment can be split
// into the name and type of a projected row, and the whole check of one path
// that git reports as changed.

#include <expected>
#include <string_view>

#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// False when the last segment is empty, "." or "..", holds a backslash, or
// the last segment or a directory segment has white space at either end.
[[nodiscard]] bool path_tail_accepted(std::string_view path);

// The directory segments, the file name (kInvalidName), the whole length
// (kPathTooLong) and the tail ("unprojectable Git path"), in that order.
[[nodiscard]] std::expected<void, repo::RepoCommitError> check_projectable_path(std::string_view path);

}  // namespace kavro::git_snapshot
