#pragma once
// Which repository paths belong to the canonical projection of a module, and
// why the others do not (git metadata, database snapshots and data, build
// output, child module folders and local-only files). Pure text checks.

#include <cstdint>
#include <expected>
#include <string_view>

#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// The numbers are stable: per-class file counts are kept by them.
enum class ProjectionClass : std::uint8_t {
  kCanonical = 0,
  kGitMetadata = 1,
  kDatabaseSnapshots = 2,
  kDatabaseData = 3,
  kBuildOutput = 4,
  kOtherExcluded = 5,
};

// The class of a relative repository path (segments split at every '/',
// empty pieces kept). Never fails.
[[nodiscard]] ProjectionClass projection_exclusion(std::string_view path);

// kExcludedPath with the path unless it is canonical.
[[nodiscard]] std::expected<void, RepoCommitError> ensure_not_excluded(std::string_view path);

}  // namespace kavro::repo
