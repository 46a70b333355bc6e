#include "life_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavro::test {
namespace {

// Polls the reading end until the line says what `held` asks (a holder's
// byte, or every holder gone) or `deadline` passes.
bool wait_for(int fd, bool held, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (held) return (pfd.revents & POLLIN) != 0;
    if ((pfd.revents & POLLHUP) != 0) return true;
    // A holder's byte, read and let go, so the next poll sees the hang-up.
    char scratch[64];
    (void)::read(fd, scratch, sizeof scratch);
  }
}

}  // namespace

LifeLine::LifeLine(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }
  // Opened without waiting for a writer; the kernel tells a hang-up only
  // once a writer has come and gone, never before the first.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
}

LifeLine::~LifeLine() {
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string LifeLine::shell_hold(const std::filesystem::path& path) {
  return "exec 3>'" + path.string() + "'; printf x >&3";
}

bool LifeLine::wait_held(std::chrono::seconds deadline) const { return wait_for(fd_, true, deadline); }

bool LifeLine::wait_dropped(std::chrono::seconds deadline) const { return wait_for(fd_, false, deadline); }

}  // namespace kavro::test
