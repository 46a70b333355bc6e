#pragma once
// Opening a directory path that may not exist yet, the way the safe file
// layer opens everything: one component at a time, never through a link,
// creating what is missing. For the small files a module keeps beside its
// repository (configuration, lock files) whose folders may be absent.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "fs/dir_fd.hpp"

namespace kavro::fs {

// Opens `path` from "/" (absolute) or the working directory, creating each
// missing component with `mode` (narrowed by the umask) and syncing the
// directory that received it, so a created chain survives a crash. A ".."
// anywhere is kParentTraversal before anything is created; a link or a
// non-directory on the way is kComponent (ELOOP/ENOTDIR), as is a failed
// creation or sync. Directories created before a failure stay.
[[nodiscard]] std::expected<DirFd, PathOpenError> open_or_create_path_nofollow(const std::filesystem::path& path,
                                                                               mode_t mode);

}  // namespace kavro::fs
