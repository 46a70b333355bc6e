/*
 * Feeds a running child through one pipe and ends its process group when done. The object owns two
 * things, the pid and the write end of the pipe, and -1 in either means it is not held. A start
 * fills both, writes and file copies use the pipe, and waiting or destruction closes it before the
 * child is reaped.
 */
#include "proc/fed_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "proc/detail/group_end.hpp"
#include "proc/detail/pipe_write.hpp"
#include "proc/detail/spawn.hpp"

namespace kavro::proc {

FedChild::FedChild(FedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)) {}

FedChild& FedChild::operator=(FedChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; overwriting its pid would leave it running and
    // unreaped.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
  }
  return *this;
}

FedChild::~FedChild() { kill_and_reap(); }

void FedChild::kill_and_reap() {
  close_input();
  if (pid_ <= 0) return;
  (void)detail::end_group_and_reap(pid_);
  pid_ = -1;
}

std::expected<FedChild, Error> FedChild::start(const Command& command) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return std::unexpected(Error{Errc::kSpawnFailed, std::string("pipe: ") + std::strerror(errno)});
  }
  // The child gets the read end as its stdin. This process then drops its own copy, or a write
  // could not fail with EPIPE once the child stops reading.
  auto pid = detail::spawn(command, {in[0], -1, -1});
  ::close(in[0]);
  if (!pid) {
    ::close(in[1]);
    return std::unexpected(pid.error());
  }
  return FedChild(*pid, in[1]);
}

std::expected<void, int> FedChild::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked inside the loop, so empty bytes succeed even after the input is closed.
    if (input_ < 0) return std::unexpected(EPIPE);
    const ssize_t n = detail::write_without_sigpipe(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EPIPE);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::uint64_t, int> FedChild::send_file(int file) {
  if (input_ < 0) return std::unexpected(EPIPE);
  std::uint64_t sent = 0;
  while (true) {
    // At most 1 MiB per call; each call advances the file's own offset, so the read loop below can
    // carry on from there.
    const ssize_t n = detail::sendfile_without_sigpipe(input_, file, std::size_t{1} << 20);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return sent;
    if (errno == EINTR) continue;
    // The kernel cannot copy from this kind of file: fall back to reading, keeping the count in
    // sent.
    if (errno == EINVAL || errno == ENOSYS) break;
    return std::unexpected(errno);
  }
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t r = ::read(file, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno);
    if (r == 0) return sent;
    auto written = write_all(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    if (!written) return std::unexpected(written.error());
    sent += static_cast<std::uint64_t>(r);
  }
}

void FedChild::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::expected<int, int> FedChild::wait() {
  // Comes before the wait, since a child reading to end of stream would otherwise never finish.
  close_input();
  if (pid_ <= 0) return std::unexpected(ECHILD);
  if (!detail::unreaped(pid_)) return std::unexpected(ECHILD);
  (void)detail::wait_ended(pid_, std::chrono::steady_clock::time_point::max());
  // Grandchildren that kept the group alive go with it.
  const int status = detail::end_group_and_reap(pid_);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace kavro::proc
