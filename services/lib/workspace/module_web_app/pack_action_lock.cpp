/*
 * Takes a file lock by repeated non-waiting attempts on one open descriptor and hands it over as a
 * move-only owner. Each call opens the lock file anew, and flock belongs to the open file, so two
 * calls within one process exclude each other just as two processes do.
 */
#include "module_web_app/pack_action_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "fs/dir_fd.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::string_view kKavroDir = ".kavro";
constexpr std::string_view kLockFile = "packs.lock";
constexpr std::chrono::milliseconds kLockRetry{50};

std::expected<int, std::string> open_lock_file(const std::filesystem::path& module_root) {
  auto root = fs::open_directory(module_root);
  if (!root) return std::unexpected(root.error().text());
  // An existing entry is the usual case; opening it as a directory below shows whether it is
  // usable.
  if (auto made = fs::create_directory_at(*root, kKavroDir, 0777); !made && made.error().os_error != EEXIST) {
    return std::unexpected(made.error().text());
  }
  auto dir = fs::open_directory_at(*root, kKavroDir);
  if (!dir) return std::unexpected(dir.error().text());
  // Without O_CLOEXEC a started program would inherit the open file and could keep the lock held
  // after this process closes it.
  const int fd = ::openat(dir->get(), std::string(kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno).text());
  return fd;
}

bool try_exclusive(int fd) {
  // A signal can interrupt flock, which says nothing about another holder, so the call is
  // repeated.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

PackActionLock& PackActionLock::operator=(PackActionLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PackActionLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second release, or the destructor after one, do nothing instead of closing a reused
  // descriptor number.
  fd_ = -1;
}

void sleep_between_attempts(std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }

std::expected<PackActionLock, PackLockError> acquire_pack_action_lock(const std::filesystem::path& module_root,
                                                                      std::chrono::nanoseconds wait,
                                                                      const LockPause& pause) {
  auto opened = open_lock_file(module_root);
  if (!opened) return std::unexpected(PackLockError{PackLockErrc::kFile, std::move(opened.error())});
  // Owned from here, so every refusal below closes the file.
  PackActionLock candidate(*opened);
  const int fd = *opened;
  if (try_exclusive(fd)) return candidate;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(PackLockError{PackLockErrc::kBusy, std::string(kPackActionBusy)});
    // The last pause shrinks to the time left, and one more attempt follows it: a wait of 120 ms
    // pauses for about 50, 50 and 20 ms.
    pause(std::min<std::chrono::nanoseconds>(kLockRetry, deadline - now));
    if (try_exclusive(fd)) return candidate;
  }
}

}  // namespace kavro::module_web_app
