#pragma once
// The walk of a module's directories that a capture takes, and the capture of
// one regular file with its recheck. Every entry is opened relative to its
// already open parent and never through a symbolic link; an entry's type is
// read before anything is opened, so links, pipes, sockets and devices are
// skipped without ever being opened. Within the limits of Settings → Files →
// Capture; blocking.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "git_snapshot/blob_pack.hpp"
#include "git_snapshot/capture_types.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::conversion {
struct CaptureLimits;
}

namespace kavro::git_snapshot {

// Where skipped entries are logged.
inline constexpr std::string_view kSnapshotLogTarget = "kavro_lib::repo_commit::snapshot";

// Walks the directory `dir` (relative path `path`, "" for the module root, at
// `depth`) depth first and captures every regular file into `files` and
// `pack`; the relative path of every symbolic link it meets goes to `links`.
// Every entry the directory streams return costs one of `entries_budget`,
// which is shared by the whole walk.
[[nodiscard]] std::expected<void, repo::RepoCommitError> walk_capture_subtree(
    const fs::DirFd& dir, std::string_view path, std::uint64_t depth, std::vector<CapturedFile>& files,
    std::vector<std::string>& links, const conversion::CaptureLimits& limits, std::uint64_t& entries_budget,
    BlobPack& pack);

// Captures the open regular file `file` whose status `before` was read when
// it was opened, then reads its status again (failure: Io `recheck_operation`,
// a fixed text): a file whose size, modification or change time moved is
// read again from the start (kBlobReadAttempts in all), and one that keeps
// moving is "repo file changed during snapshot".
[[nodiscard]] std::expected<CapturedFile, repo::RepoCommitError> capture_repo_file(fs::FileFd file,
                                                                                   const struct stat& before,
                                                                                   std::string_view path,
                                                                                   BlobPack& pack,
                                                                                   std::string_view recheck_operation);

}  // namespace kavro::git_snapshot
