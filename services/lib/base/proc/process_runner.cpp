/*
 * Starts a child on three pipes, then serves them all from one poll loop, so a child blocked on a
 * full output pipe cannot deadlock with a parent blocked on its input. The loop runs until both
 * outputs reach end of file or a reason to kill appears. Whatever the cause, the path then leads
 * through ending the process group and reaping the child, and its status fills the result.
 */
#include "proc/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "proc/detail/group_end.hpp"
#include "proc/detail/pipe_write.hpp"
#include "proc/detail/spawn.hpp"

namespace kavro::proc {
namespace {

// Owns both ends of a pipe; -1 marks an end that is closed, so an early return leaks nothing.
struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

// Resetting to -1 keeps the Pipe destructor from closing the number again, by when it may belong
// to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// False when a kFailRun stream would pass its cap (nothing is appended then).
bool append_limited(std::string& to, bool& truncated, const char* data, size_t n, const StreamLimit& limit) {
  // The comparison keeps the unsigned subtraction from wrapping when the text already fills its
  // cap.
  const size_t room = to.size() < limit.cap ? limit.cap - to.size() : 0;
  // With a cap of 10, 8 bytes held and 5 arriving, room is 2: kDropRest appends 2, kKeepTail grows
  // to 13 and erases the first 3, kFailRun appends nothing and returns false.
  switch (limit.overflow) {
    case Overflow::kDropRest:
      to.append(data, std::min(room, n));
      if (n > room) truncated = true;
      return true;
    case Overflow::kKeepTail:
      to.append(data, n);
      if (to.size() > limit.cap) {
        to.erase(0, to.size() - limit.cap);
        truncated = true;
      }
      return true;
    case Overflow::kFailRun:
      if (n > room) {
        truncated = true;  // tells which stream ended the run
        return false;
      }
      to.append(data, n);
      return true;
  }
  return true;
}

}  // namespace

std::expected<Output, Error> run(const Command& command) {
  const std::atomic<bool> never{false};
  return run(command, never);
}

std::expected<Output, Error> run(const Command& command, const std::atomic<bool>& abandoned) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("pipe: ") + std::strerror(errno)});
  }
  auto pid = detail::spawn(command, {in.r, out.w, err.w});
  if (!pid) return std::unexpected(pid.error());
  // The child's ends must be closed here: while this process held a write end, the outputs would
  // never report end of file.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);

  // Non-blocking everywhere: one poll loop feeds stdin and drains both outputs.
  for (int fd : {in.w, out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // With nothing to feed, the child sees end of file on its stdin at once.
  if (command.stdin_data.empty()) close_fd(in.w);

  Output result;
  const StreamLimit out_limit = command.out_limit.value_or(StreamLimit{command.output_cap, Overflow::kDropRest});
  const StreamLimit err_limit = command.err_limit.value_or(StreamLimit{command.output_cap, Overflow::kDropRest});
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + command.timeout;
  std::array<char, 16384> buf;
  while (out.r >= 0 || err.r >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a full millisecond left already counts as timed out.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (abandoned.load()) {
      result.abandoned = true;
      break;
    }
    // Closed streams stay in the array as -1; poll skips negative descriptors and leaves their
    // revents at 0.
    std::array<pollfd, 3> pfds{{{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {in.w, POLLOUT, 0}}};
    // Waits 50 ms at most, so that abandonment is noticed while the child is silent.
    const int ready = ::poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long>(left.count(), 50)));
    if (ready < 0 && errno != EINTR) {
      result.read_failed = true;
      break;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, hang-up included: remaining data comes out first, then the 0
      // that closes the stream.
      if (pfds[i].revents == 0) continue;
      int& fd = i == 0 ? out.r : err.r;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        const bool kept =
            i == 0 ? append_limited(result.out, result.out_truncated, buf.data(), static_cast<size_t>(n), out_limit)
                   : append_limited(result.err, result.err_truncated, buf.data(), static_cast<size_t>(n), err_limit);
        if (!kept) result.overflowed = true;
      } else if (n == 0) {
        close_fd(fd);
      } else if (errno != EAGAIN && errno != EINTR) {
        result.read_failed = true;
      }
    }
    // Checked after both streams had their turn, so stderr read in the same round is still kept.
    if (result.overflowed || result.read_failed) break;
    if (in.w >= 0 && pfds[2].revents != 0) {
      const ssize_t n =
          detail::write_without_sigpipe(in.w, command.stdin_data.data() + written, command.stdin_data.size() - written);
      // A pipe may take only part of the data; written marks where the next round resumes.
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) result.input_error = errno;
      if (result.input_error || written == command.stdin_data.size()) close_fd(in.w);
    }
  }
  // An input still open here means that part of stdin_data was never taken, also when the run was
  // cut short.
  if (in.w >= 0 && !result.input_error) result.input_error = EPIPE;
  close_fd(in.w);
  const bool killed = result.timed_out || result.abandoned || result.overflowed || result.read_failed;
  // A child that closed its outputs and lives on is still bound by the time
  // limit and by abandonment.
  if (!killed && !detail::wait_ended(*pid, deadline, &abandoned)) {
    (abandoned.load() ? result.abandoned : result.timed_out) = true;
  }
  // Grandchildren that kept the group alive go with it.
  const int status = detail::end_group_and_reap(*pid);
  // When a signal ended the child, exit_code keeps its initial -1.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

}  // namespace kavro::proc
