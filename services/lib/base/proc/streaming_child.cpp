/*
 * Starts a child on three pipes and holds its pid and this process's pipe ends until the caller
 * takes them. Each of the four is owned separately, with -1 for one that was moved, taken or
 * closed. Destruction and move assignment clean up just what is still held, so a caller can take
 * the pipes and leave the child's end to this object, or the reverse.
 */
#include "proc/streaming_child.hpp"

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

void close_pipe_end(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StreamingChild::StreamingChild(StreamingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

StreamingChild& StreamingChild::operator=(StreamingChild&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

StreamingChild::~StreamingChild() { reset(); }

void StreamingChild::reset() {
  close_pipe_end(in_);
  close_pipe_end(out_);
  close_pipe_end(err_);
  // After a release or a move there is no child to end; only the pipe ends were closed.
  if (pid_ <= 0) return;
  (void)detail::end_group_and_reap(pid_);
  pid_ = -1;
}

std::expected<StreamingChild, Error> StreamingChild::start(const Command& command) {
  // Filled with -1 so that close_all can run after a failure part way and skip pipes not yet
  // opened.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const auto close_all = [&pipes] {
    for (auto& pair : pipes) {
      for (int& fd : pair) close_pipe_end(fd);
    }
  };
  for (auto& pair : pipes) {
    if (::pipe2(pair, O_CLOEXEC) != 0) {
      // Saved first, because the closes may overwrite errno.
      const int saved = errno;
      close_all();
      return std::unexpected(Error{Errc::kSpawnFailed, std::string("pipe: ") + std::strerror(saved)});
    }
  }
  // Index 0 of a pair reads and 1 writes: the child reads from the first pair and writes to the
  // other two.
  auto pid = detail::spawn(command, {pipes[0][0], pipes[1][1], pipes[2][1]});
  close_pipe_end(pipes[0][0]);
  close_pipe_end(pipes[1][1]);
  close_pipe_end(pipes[2][1]);
  if (!pid) {
    close_all();
    return std::unexpected(pid.error());
  }
  StreamingChild child;
  child.pid_ = *pid;
  // Ownership moves into the object, whose destructor closes these ends from here on.
  child.in_ = std::exchange(pipes[0][1], -1);
  child.out_ = std::exchange(pipes[1][0], -1);
  child.err_ = std::exchange(pipes[2][0], -1);
  return child;
}

int StreamingChild::take_input() { return std::exchange(in_, -1); }
int StreamingChild::take_output() { return std::exchange(out_, -1); }
int StreamingChild::take_error() { return std::exchange(err_, -1); }
int StreamingChild::release() { return std::exchange(pid_, -1); }

}  // namespace kavro::proc
