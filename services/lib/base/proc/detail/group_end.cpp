#include "proc/detail/group_end.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavro::proc::detail {
namespace {

// waitid's view of the child without reaping it: si_pid stays 0 while it
// runs. False when the child is not this process's to wait for.
bool look(int pid, siginfo_t& info) {
  info = siginfo_t{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

int status_word(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_DUMPED:
      return info.si_status | WCOREFLAG;
    default:
      return info.si_status;
  }
}

}  // namespace

bool unreaped(int pid) {
  siginfo_t info;
  return pid > 0 && look(pid, info);
}

bool signal_group(int pid, int signal) { return unreaped(pid) && ::kill(-pid, signal) == 0; }

std::optional<int> ended(int pid) {
  siginfo_t info;
  if (!look(pid, info)) return 0;
  if (info.si_pid == 0) return std::nullopt;
  return status_word(info);
}

bool wait_ended(int pid, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* abandoned) {
  // A process descriptor wakes the wait the moment the child ends, where
  // the kernel has them.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool done = false;
  while (true) {
    if (ended(pid)) {
      done = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || (abandoned != nullptr && abandoned->load())) break;
    // Abandonment is looked at every 50 ms; the deadline alone needs no
    // look before it.
    const long slice = std::min<long>(left, abandoned != nullptr ? 50 : 60'000);
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(slice));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long>(slice, 5)) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return done;
}

int end_group_and_reap(int pid) {
  if (pid <= 0) return 0;
  (void)signal_group(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace kavro::proc::detail
