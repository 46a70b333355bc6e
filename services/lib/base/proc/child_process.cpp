/*
 * Holds one child from spawn to reap. running() only records that the child ended, while stop()
 * ends the group and reaps; the destructor and move assignment go through stop() as well. Once
 * reaped_ is set, held() is false and nothing more is signalled, because the number may by then
 * belong to another process.
 */
#include "proc/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "proc/detail/group_end.hpp"
#include "proc/detail/spawn.hpp"

namespace kavro::proc {
namespace {

int decode_status(int status) {
  // Death by a signal gives -1; term_signal() tells which one.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), reaped_(other.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (held()) stop(SIGKILL, std::chrono::milliseconds(0));
    // With -1 the source no longer holds the child, so its destructor leaves it alone.
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    reaped_ = other.reaped_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Can block for about five seconds when the child does not end on SIGTERM.
  if (held()) stop(SIGTERM, std::chrono::seconds(5));
}

std::expected<ChildProcess, Error> ChildProcess::spawn(const Command& command,
                                                       const std::optional<std::filesystem::path>& log_file) {
  int log_fd = -1;
  if (log_file) {
    log_fd = ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd < 0) {
      return std::unexpected(Error{Errc::kSpawnFailed, log_file->string() + ": " + std::strerror(errno)});
    }
  }
  auto pid = detail::spawn(command, {-1, log_fd, log_fd});
  // Only this process's copy is closed, on success and failure alike.
  if (log_fd >= 0) ::close(log_fd);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

std::expected<ChildProcess, Error> ChildProcess::spawn_to(const Command& command, int output) {
  auto pid = detail::spawn(command, {-1, output, output});
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

bool ChildProcess::running() {
  if (!held() || status_) return false;
  status_ = detail::ended(pid_);
  return !status_;
}

bool ChildProcess::signal(int signal) { return held() && detail::signal_group(pid_, signal); }

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (held()) {
    if (running()) {
      (void)detail::signal_group(pid_, signal);
      (void)detail::wait_ended(pid_, std::chrono::steady_clock::now() + grace);
    }
    // Runs even when the child had already ended, since others may remain in its group.
    status_ = detail::end_group_and_reap(pid_);
    reaped_ = true;
  }
  // status_ is set here: a handle with a pid that is not held was reaped by an earlier stop(),
  // whose status is returned again.
  return decode_status(*status_);
}

int ChildProcess::term_signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

}  // namespace kavro::proc
