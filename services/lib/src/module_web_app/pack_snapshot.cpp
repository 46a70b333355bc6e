/*
 * Polls for the module's pack lock until a deadline and reads the installed packs while holding
 * it. `acquire_pack_action_lock` gives the descriptor to a `PackActionLock` at once, so ownership
 * moves with that object and its destructor ends the lock. `installed_packs_snapshot` keeps the
 * object until it returns.
 */
#include "module_web_app/pack_snapshot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "fs/fs_error.hpp"
#include "pack/installed_packs.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::chrono::milliseconds kLockRetry{50};

// Repeats only when a signal interrupted the call; any other failure, including a lock held
// elsewhere, returns false.
bool try_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// Leaves -1 in the source, so its destructor does not close the moved descriptor.
PackActionLock::PackActionLock(PackActionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PackActionLock::~PackActionLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PackActionLock, std::string> acquire_pack_action_lock(const stdfs::path& module_root,
                                                                    std::chrono::nanoseconds wait) {
  std::error_code ec;
  stdfs::create_directories(module_root / ".kavro", ec);
  if (ec) return std::unexpected(fs::Error::from_errno(ec.value()).text());
  const auto path = module_root / ".kavro" / "packs.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno).text());
  // Owns the descriptor before the first attempt, so the early returns below close it.
  PackActionLock held(fd);
  if (try_exclusive(fd)) return held;
  if (wait <= std::chrono::nanoseconds::zero()) return std::unexpected(std::string(kPackActionBusy));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::string(kPackActionBusy));
    // Never sleeps past the deadline: with a wait of 120 ms the pauses are about 50, 50 and 20 ms,
    // followed by one last attempt.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kLockRetry, deadline - now));
    if (try_exclusive(fd)) return held;
  }
}

std::expected<std::vector<pack::InstallRecord>, std::string> installed_packs_snapshot(const stdfs::path& module_root) {
  auto lock = acquire_pack_action_lock(module_root, kPackSnapshotWait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto listed = pack::list_installed_packs(module_root, true);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<pack::InstallRecord> kept;
  for (auto& record : *listed) {
    if (!record.id.empty()) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace kavro::module_web_app
