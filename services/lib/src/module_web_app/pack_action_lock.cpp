/*
 * Takes an exclusive `flock` on `.kavro/packs.lock` with a time limit. As `flock` itself has no
 * timeout, `acquire_pack_lock` first tries without blocking and then lets a detached thread block
 * while it waits on a condition variable. The two sides share a `LockWait`, whose mutex settles
 * who closes the descriptor when the wait runs out.
 */
#include "module_web_app/pack_action_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fs/dir_fd.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::string_view kKavroDir = ".kavro";
constexpr std::string_view kLockFile = "packs.lock";

// What the waiter thread and the caller share: whoever is left last with
// the descriptor closes it, so an abandoned wait never keeps the lock.
struct LockWait {
  std::mutex mutex;
  std::condition_variable done;
  int fd = -1;
  bool finished = false;
  bool locked = false;
  bool abandoned = false;
};

// Returns a raw descriptor that the caller must close. An existing `.kavro` is accepted, and the
// file is opened relative to the directory descriptor.
std::expected<int, std::string> open_lock_file(const std::filesystem::path& module_root) {
  auto root = fs::open_directory(module_root);
  if (!root) return std::unexpected(root.error().text());
  if (auto made = fs::create_directory_at(*root, kKavroDir, 0777); !made && made.error().os_error != EEXIST) {
    return std::unexpected(made.error().text());
  }
  auto dir = fs::open_directory_at(*root, kKavroDir);
  if (!dir) return std::unexpected(dir.error().text());
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC matters for the lock:
  // a program started by this process would otherwise inherit the descriptor and keep the lock
  // held.
  const int fd = ::openat(dir->get(), std::string(kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno).text());
  return fd;
}

// The thread holds its own copy of the shared pointer, so the state outlives a caller that gave
// up.
void wait_for_lock(const std::shared_ptr<LockWait>& wait) {
  int status = 0;
  do {
    status = ::flock(wait->fd, LOCK_EX);
  } while (status != 0 && errno == EINTR);
  std::lock_guard guard(wait->mutex);
  wait->finished = true;
  wait->locked = status == 0;
  if (wait->abandoned) {
    ::close(wait->fd);  // releases the lock it may just have got
    wait->fd = -1;
  }
  wait->done.notify_all();
}

}  // namespace

PackActionLock& PackActionLock::operator=(PackActionLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before the other descriptor is taken over.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PackActionLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::expected<PackActionLock, std::string> acquire_pack_lock(const std::filesystem::path& module_root,
                                                             std::chrono::nanoseconds wait) {
  auto opened = open_lock_file(module_root);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return PackActionLock(fd);
  if (wait <= std::chrono::nanoseconds::zero()) {
    ::close(fd);
    return std::unexpected(std::string(kPackActionRunning));
  }
  auto shared = std::make_shared<LockWait>();
  shared->fd = fd;
  try {
    // If no thread can be started, the descriptor is still the caller's alone and is closed here.
    std::thread(wait_for_lock, shared).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return std::unexpected(std::string(kPackActionRunning));
  }
  std::unique_lock guard(shared->mutex);
  // The predicate also covers a waiter that finished before this wait began.
  const bool finished = shared->done.wait_for(guard, wait, [&] { return shared->finished; });
  if (!finished) {
    // Set while `guard` holds the mutex, so the waiter either finished before the timeout was
    // judged or will see this flag.
    shared->abandoned = true;  // the waiter closes the descriptor
    return std::unexpected(std::string(kPackActionRunning));
  }
  if (!shared->locked) {
    ::close(shared->fd);
    return std::unexpected(std::string(kPackActionRunning));
  }
  return PackActionLock(shared->fd);
}

}  // namespace kavro::module_web_app
