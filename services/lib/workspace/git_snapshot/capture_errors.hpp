#pragma once
// The failures a capture builds in more than one place.

#include <cstdint>
#include <expected>
#include <string_view>

#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// Io with a fixed operation text and a system error number.
[[nodiscard]] std::unexpected<repo::RepoCommitError> io_failure(std::string_view operation, int number);

// "repository capture allows {max} files (Settings → Files → Capture)."
[[nodiscard]] std::unexpected<repo::RepoCommitError> files_limit_failure(std::uint64_t max);

// "repository capture allows {max} directory entries (Settings → Files → Capture)."
[[nodiscard]] std::unexpected<repo::RepoCommitError> entries_limit_failure(std::uint64_t max);

}  // namespace kavro::git_snapshot
