/*
 * Feeds object ids to one long-running git child through a pipe and streams its answers from a
 * second pipe into the caller's descriptor. start() spawns the child and keeps the parent's pipe
 * ends, copy_blob() makes one request and reads one answer, and finish() ends the child and checks
 * its exit. The read position in the answer pipe is shared between calls, so after a failed
 * copy_blob() the next read may not begin at a header.
 */
#include "deployment/detail/git_blob_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "deployment/detail/git_source.hpp"
#include "proc/detail/spawn.hpp"

namespace kavro::deployment::detail {
namespace {

using E = SourcePayloadError;

// Bounds the header read, so an answer without a line feed cannot grow the string without limit.
constexpr std::size_t kHeaderMax = 256;

bool write_all(int fd, std::string_view bytes) {
  // git may be gone: a broken pipe is an error here, never a signal.
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed write can leave SIGPIPE pending while it is blocked. It is drained here with a zero
  // timeout, because restoring the mask first would deliver it.
  if (!ok) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// One byte at a time, so nothing past the header is taken from the pipe.
bool read_byte(int fd, char& c) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The kernel's pipe-to-file copy first, else reads and writes through 8 KiB.
bool copy_exactly(int from, int to, std::uint64_t size) {
  while (size > 0) {
    // The request never exceeds the bytes still owed, so the closing line feed and the next header
    // stay in the pipe.
    const ssize_t n =
        ::splice(from, nullptr, to, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)), 0);
    if (n > 0) {
      size -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    // These two errors mean splice does not work for this pair of descriptors. The loop below then
    // copies whatever is left of size.
    if (errno != EINVAL && errno != ENOSYS) return false;
    std::array<char, 8192> buf{};
    while (size > 0) {
      const ssize_t r = ::read(from, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size())));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (!write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(r)))) return false;
      size -= static_cast<std::uint64_t>(r);
    }
  }
  return true;
}

}  // namespace

// The source is left holding -1 throughout, so its destructor closes nothing and kills nothing.
GitBlobStream::GitBlobStream(GitBlobStream&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)) {}

GitBlobStream::~GitBlobStream() {
  close_pipes();
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void GitBlobStream::close_pipes() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

std::expected<GitBlobStream, SourcePayloadError> GitBlobStream::start(const std::filesystem::path& git_dir) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(E::kUnreadable);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(E::kUnreadable);
  }
  // The child's ends are closed in the parent right afterwards. If out[1] stayed open here, reads
  // from out[0] would not see end of file once git exits.
  auto pid = proc::detail::spawn(git_dir_command(git_dir, {"cat-file", "--batch"}), {in[0], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(E::kUnreadable);
  }
  return GitBlobStream(*pid, in[1], out[0]);
}

std::expected<void, SourcePayloadError> GitBlobStream::copy_blob(std::string_view object_id, int out) {
  if (in_ < 0 || !write_all(in_, std::string(object_id) + "\n")) return std::unexpected(E::kUnreadable);
  std::string header;
  for (char c = 0;;) {
    if (!read_byte(out_, c) || header.size() > kHeaderMax) return std::unexpected(E::kUnreadable);
    if (c == '\n') break;
    header.push_back(c);
  }
  const std::string expected_prefix = std::string(object_id) + " blob ";
  // For "<id> blob 42" the text left over is "42", while git's "<id> missing" fails here.
  if (!header.starts_with(expected_prefix)) return std::unexpected(E::kUnreadable);
  const std::string_view size_text = std::string_view(header).substr(expected_prefix.size());
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  // Parsing stops at the first non-digit, so "42x" is caught by the end comparison; a number too
  // large for 64 bits sets ec.
  if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
    return std::unexpected(E::kUnreadable);
  }
  if (!copy_exactly(out_, out, size)) return std::unexpected(E::kUnreadable);
  char after = 0;
  if (!read_byte(out_, after) || after != '\n') return std::unexpected(E::kUnreadable);
  return {};
}

std::expected<void, SourcePayloadError> GitBlobStream::finish() {
  // Closing git's input is what lets it exit, so this must come before the wait.
  close_pipes();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The child is reaped by now, and its number may be reused, so the destructor must not signal
  // it.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(E::kUnreadable);
  return {};
}

}  // namespace kavro::deployment::detail
