/*
 * Takes the manifest lock: opens or creates the lock file without following links, checks that it
 * is a regular file, then waits in flock. The descriptor moves into the returned ManifestLock, and
 * on an early return the FileFd closes it.
 */
#include "module/manifest_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/directory_chain.hpp"

namespace kavro::module {

std::expected<ManifestLock, fs::Error> lock_module_manifest(const std::filesystem::path& root) {
  auto dir = fs::open_or_create_path_nofollow(root / ".kavro", 0777);
  if (!dir) return std::unexpected(dir.error().error);
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which could otherwise hold
    // the lock after its owner let go.
    fd = ::openat(dir->get(), "manifest.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno));
  fs::FileFd file(fd);
  // A pipe or device here would make the lock mean nothing to other writers.
  auto st = fs::status(file);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(fs::Error::custom(".kavro/manifest.lock is not a regular file"));
  int locked = 0;
  do {
    // flock belongs to the open file, so a second call in this process waits too; calling again
    // while holding the lock blocks forever. A signal can interrupt the wait, hence the retry.
    locked = ::flock(file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return std::unexpected(fs::Error::from_errno(errno));
  return ManifestLock(std::move(file));
}

}  // namespace kavro::module
