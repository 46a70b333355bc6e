#pragma once
// Reading git's list of changes between two trees (diff-tree with -z and
// --name-status) into the changes a reconciliation applies. Paths git reports
// outside the projection are dropped where a change only leaves them, and
// refused where one would bring them in.

#include <expected>
#include <string_view>
#include <vector>

#include "git_snapshot/capture_types.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// The arguments of the diff from `from` to `to`, renames detected without a
// limit and no outside diff or conversion program.
[[nodiscard]] std::vector<std::string> diff_tree_args(std::string from, std::string to);

// The next field of the list as a path: "truncated Git status" when there is
// none, "non-UTF8 Git path" when it is not UTF-8.
[[nodiscard]] std::expected<std::string_view, repo::RepoCommitError> take_git_path(
    std::vector<std::string_view>::const_iterator& field, std::vector<std::string_view>::const_iterator end);

// "unterminated Git status", "truncated Git status", "non-UTF8 Git path",
// kExcludedPath, the path errors of check_projectable_path, and "unsupported
// Git status; projection not acknowledged" for anything but A, D, M and Rnnn
// (nnn at most 100). A rename across two different packs becomes a deletion
// and an addition.
[[nodiscard]] std::expected<std::vector<GitChange>, repo::RepoCommitError> parse_name_status(std::string_view output);

}  // namespace kavro::git_snapshot
