/*
 * Builds capture failures already wrapped in std::unexpected, so one call can be returned directly
 * from functions with different value types.
 */
#include "git_snapshot/capture_errors.hpp"

#include <fmt/format.h>

namespace kavro::git_snapshot {

// `number` is an errno value. A caller that needs the bare error, as stream_blob does for
// store_failure, takes it with error().
std::unexpected<repo::RepoCommitError> io_failure(std::string_view operation, int number) {
  return std::unexpected(repo::RepoCommitError::io(operation, fs::Error::from_errno(number)));
}

std::unexpected<repo::RepoCommitError> files_limit_failure(std::uint64_t max) {
  return std::unexpected(
      repo::repo_message_error(fmt::format("repository capture allows {} files (Settings → Files → Capture).", max)));
}

std::unexpected<repo::RepoCommitError> entries_limit_failure(std::uint64_t max) {
  return std::unexpected(repo::repo_message_error(
      fmt::format("repository capture allows {} directory entries (Settings → Files → Capture).", max)));
}

}  // namespace kavro::git_snapshot
