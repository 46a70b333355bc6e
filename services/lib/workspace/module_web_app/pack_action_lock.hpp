#pragma once
// The pack action lock: one exclusive advisory lock on `.kavro/packs.lock`
// under a module root, taken by every pack action and by the web app build
// while it lists the installed packs, so neither reads what the other is
// rewriting. The lock is a file lock, so it holds across processes too.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::module_web_app {

inline constexpr std::string_view kPackActionBusy = "another pack action is already running in this module";
inline constexpr std::chrono::seconds kPackLockWait{30};

// Why the lock was not taken: a caller that pauses between tries goes on
// waiting only while another holder has it.
enum class PackLockErrc {
  kBusy,  // another holder kept it for the whole wait; the text is kPackActionBusy
  kFile,  // the folder or the lock file could not be made or opened
};

struct PackLockError {
  PackLockErrc code;
  std::string text;
};

// The held lock: unlocked and closed when it goes.
class PackActionLock {
 public:
  PackActionLock() = default;
  explicit PackActionLock(int fd) : fd_(fd) {}
  PackActionLock(PackActionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PackActionLock& operator=(PackActionLock&& other) noexcept;
  PackActionLock(const PackActionLock&) = delete;
  PackActionLock& operator=(const PackActionLock&) = delete;
  ~PackActionLock() { release(); }

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// The pause between two attempts at the lock: the calling thread sleeps
// for the time given (a test may look at the pauses instead).
using LockPause = std::function<void(std::chrono::nanoseconds)>;
void sleep_between_attempts(std::chrono::nanoseconds pause);

// Creates `.kavro` and the lock file when missing (neither is ever a link
// that is followed), then takes the lock: at once, or within `wait` while
// another holder has it. Every attempt is a non-waiting one, with a pause
// between attempts, so a wait that gives up leaves nothing behind that could
// still take the lock. Callers that must not block their thread pass a zero
// wait, which makes one attempt and no pause, and pause between calls
// themselves. Fails with kBusy when the wait runs out (at once for a zero
// wait), or kFile with the file error's text.
[[nodiscard]] std::expected<PackActionLock, PackLockError> acquire_pack_action_lock(
    const std::filesystem::path& module_root, std::chrono::nanoseconds wait,
    const LockPause& pause = sleep_between_attempts);

}  // namespace kavro::module_web_app
