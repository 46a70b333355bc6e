/*
 * Opens files relative to a directory handle and carries out reads, writes, syncs and locks on the
 * resulting descriptor. Both open functions go through open_at, which checks the name and gives
 * the descriptor to a FileFd, its single owner from then on. Later steps take that FileFd by
 * reference and never close it. Nothing is undone on failure: a created file or a partial write
 * stays for the caller to deal with.
 */
#include "fs/file_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/detail/descriptor_calls.hpp"
#include "fs/fault_injection.hpp"

namespace kavro::fs {

using detail::errno_error;
using detail::retry_eintr;

namespace {

std::expected<FileFd, Error> open_at(const DirFd& dir, std::string_view name, int flags, mode_t mode) {
  if (!detail::single_component(name)) return detail::bad_name();
  std::string n(name);
  int fd = retry_eintr([&] { return ::openat(dir.get(), n.c_str(), flags, mode); });
  if (fd < 0) return errno_error(errno);
  return FileFd(fd);
}

}  // namespace

FileFd& FileFd::operator=(FileFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileFd::~FileFd() { close(); }

void FileFd::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless: the destructor also calls this, and by then the old number may
  // belong to another open file.
  fd_ = -1;
}

std::expected<FileFd, Error> create_exclusive_at(const DirFd& dir, std::string_view name, mode_t mode) {
  // The hook runs before open_at checks the name, so an injected errno wins over a refused name.
  if (int e = detail::injected_fault(Op::kCreateFile, name)) return errno_error(e);
  return open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::expected<FileFd, Error> open_for_read_at(const DirFd& dir, std::string_view name) {
  if (int e = detail::injected_fault(Op::kOpenFile, name)) return errno_error(e);
  return open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
}

std::expected<void, Error> write_all(const FileFd& file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (int e = detail::injected_fault(Op::kWrite, {})) return errno_error(e);
    ssize_t w = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      // Nothing was written, so the same range is offered again, after another pass through the
      // hook.
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (w == 0) return std::unexpected(Error::custom("failed to write whole buffer"));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<std::string, Error> read_up_to(const FileFd& file, std::uint64_t max_bytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  char buffer[kChunk];
  while (out.size() < max_bytes) {
    if (int e = detail::injected_fault(Op::kRead, {})) return errno_error(e);
    // Never asks beyond the cap: with max_bytes 100000, a full first read of 65536 leaves 34464 to
    // ask for. A result of exactly max_bytes does not show whether the file goes on.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max_bytes - out.size()));
    ssize_t r = ::read(file.get(), buffer, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (r == 0) break;
    out.append(buffer, static_cast<std::size_t>(r));
  }
  return out;
}

std::expected<void, Error> sync_file(const FileFd& file) {
  if (int e = detail::injected_fault(Op::kSyncFile, {})) return errno_error(e);
  if (retry_eintr([&] { return ::fsync(file.get()); }) != 0) return errno_error(errno);
  return {};
}

void start_writeback(const FileFd& file, std::uint64_t offset, std::uint64_t length) {
  (void)retry_eintr([&] {
    // For sync_file_range a length of 0 means everything from `offset` to the end of the file.
    return ::sync_file_range(file.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                             SYNC_FILE_RANGE_WRITE);
  });
}

std::expected<void, Error> change_mode(const FileFd& file, mode_t mode) {
  if (int e = detail::injected_fault(Op::kChangeMode, {})) return errno_error(e);
  if (retry_eintr([&] { return ::fchmod(file.get(), mode); }) != 0) return errno_error(errno);
  return {};
}

std::expected<struct stat, Error> status(const FileFd& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno_error(errno);
  return st;
}

std::expected<bool, Error> try_lock_exclusive(const FileFd& file) {
  if (retry_eintr([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) == 0) return true;
  // A lock held elsewhere is an ordinary answer, so it is kept apart from real errors.
  if (errno == EWOULDBLOCK) return false;
  return errno_error(errno);
}

}  // namespace kavro::fs
