/*
 * Runs write and sendfile with SIGPIPE blocked in the calling thread, so a closed reader shows up
 * as an EPIPE error.
 */
#include "proc/detail/pipe_write.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::proc::detail {
namespace {

template <typename F>
ssize_t without_sigpipe(F call) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending from before is not this call's to consume, so it is left in place.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = call();
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec none{0, 0};
    // Takes the signal while it is still blocked; restoring the mask first would deliver it. The
    // zero timeout keeps this from waiting.
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  return without_sigpipe([&] { return ::write(fd, data, size); });
}

ssize_t sendfile_without_sigpipe(int out_fd, int in_fd, std::size_t count) {
  return without_sigpipe([&] { return ::sendfile(out_fd, in_fd, nullptr, count); });
}

}  // namespace kavro::proc::detail
