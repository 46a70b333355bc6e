/*
 * Reads whole files through POSIX calls and names the failures. read_utf8_file builds on
 * read_file_bytes and adds the encoding check; both report trouble as an IoError, whose text() and
 * kind_name() give the long and the short wording.
 */
#include "schema_guard/io_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard {

std::string IoError::text() const {
  // Tested first, since os_error is 0 in this case and its system text would describe no failure.
  if (invalid_utf8) return "stream did not contain valid UTF-8";
  return fmt::format("{} (os error {})", std::system_category().message(os_error), os_error);
}

// Maps errno to a fixed name that does not depend on the system's message text. Numbers not listed
// become "Uncategorized".
std::string_view IoError::kind_name() const {
  if (invalid_utf8) return "InvalidData";
  switch (os_error) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    default:
      return "Uncategorized";
  }
}

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the read. On Linux a directory opens without error here and fails at the first read with
  // EISDIR.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{errno, false});
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError{err, false});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  // Checked on the complete content, because a multi-byte character can straddle two 65536-byte
  // reads.
  if (!detail::is_valid_utf8(*bytes)) return std::unexpected(IoError{0, true});
  return bytes;
}

}  // namespace kavro::schema_guard
