#pragma once
// Reading a module's Web App source (system/web-app) into memory once, so
// every later build step works on one snapshot and never touches the module's
// files again. Nothing read may be a link, a device or a pipe; environment and
// package-manager configuration files and build-output folders are left out;
// depth, listing entries, files and bytes are bounded; a file that changes
// while it is read is refused.

#include <cstdint>
#include <expected>
#include <string>

#include "fs/dir_fd.hpp"
#include "module/repo_target.hpp"
#include "module_web_app/web_app_files.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::module_web_app {

inline constexpr int kMaxSourceDepth = 32;
inline constexpr std::uint64_t kMaxSourceEntries = 8192;
inline constexpr std::size_t kMaxSourceFiles = 4096;
inline constexpr std::uint64_t kMaxSourceBytes = 33554432;

// The Web App source of the module root `target` (its root target with an
// empty relative path). Blocking file I/O.
[[nodiscard]] std::expected<WebAppFiles, repo::RepoCommitError> capture_web_app_source(
    const module::RepoTarget& target);

// The walk of one folder below the Web App folder; `dir` stays open and
// belongs to the caller. `prefix` is empty for the Web App folder itself.
[[nodiscard]] std::expected<void, repo::RepoCommitError> capture_web_app_dir(const fs::DirFd& dir,
                                                                             const std::string& prefix, int depth,
                                                                             std::uint64_t& entries_left,
                                                                             std::uint64_t& bytes_left,
                                                                             WebAppFiles& files);

}  // namespace kavro::module_web_app
