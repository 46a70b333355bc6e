#pragma once
// The module manifest lock: an exclusive advisory lock on
// `.kavro/manifest.lock` below the module root that serialises every writer
// of the module identity files and git settings, in this process and in
// others. The file's content is never read or written.

#include <expected>
#include <filesystem>

#include "fs/file_fd.hpp"
#include "fs/fs_error.hpp"

namespace kavro::module {

// Holds the lock until it is destroyed (closing the file releases it).
// Functions that must run under the lock take one as proof.
class ManifestLock {
 public:
  ManifestLock(ManifestLock&&) noexcept = default;
  ManifestLock& operator=(ManifestLock&&) noexcept = default;
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;
  ~ManifestLock() = default;

 private:
  explicit ManifestLock(fs::FileFd file) : file_(std::move(file)) {}
  friend std::expected<ManifestLock, fs::Error> lock_module_manifest(const std::filesystem::path& root);

  fs::FileFd file_;
};

// Creates `.kavro` (and missing ancestors, mode 0777 narrowed by the umask),
// opens or creates `manifest.lock` (mode 0666 narrowed by the umask, never
// truncated, never through a link) and waits for the exclusive lock. A
// lock entry that is not a regular file is refused. Blocking: run it off
// the I/O threads.
[[nodiscard]] std::expected<ManifestLock, fs::Error> lock_module_manifest(const std::filesystem::path& root);

}  // namespace kavro::module
