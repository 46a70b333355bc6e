#pragma once
// Capturing a repository file as the source of a conversion: the bytes and
// the identities of the file and of every directory on its path, all opened
// one descriptor at a time without following a link. A capture that races a
// writer fails rather than mixing old and new bytes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/conversion_source.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::conversion {

// Owned by the caller; dropping it closes the handles it keeps, which stay on
// the directories and the file that were captured.
struct ConversionSnapshot {
  ConversionSource source;
  std::string bytes;                         // exactly source.size bytes
  std::vector<fs::SharedDirFd> directories;  // the root first, ending with the file's parent
  fs::FileFd file;
};

// Blocking. Errors, the first one ends the capture and closes what it opened:
// the path errors of checked_repo_file_path (kExcludedPath included);
// kIo "open conversion ancestor" (a missing directory or a link on the
// path), "stat conversion ancestors", "open conversion source" (a missing
// file or a link), "stat conversion source", "read conversion source",
// "recheck conversion source", "recheck conversion ancestor";
// kInvalidName "conversion requires a regular file"; kTooLarge with
// `max_bytes`; kInvalidDirectory "source changed during conversion capture"
// (size, bytes read or the file's times changed) or "ancestor changed during
// conversion capture" (an entry was added, removed or renamed on the path).
[[nodiscard]] std::expected<ConversionSnapshot, repo::RepoCommitError> capture_conversion_snapshot(
    const fs::SharedDirFd& root, std::string_view path, std::uint64_t max_bytes);

}  // namespace kavro::conversion
