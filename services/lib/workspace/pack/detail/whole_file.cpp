#include "pack/detail/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pack/archive_limits.hpp"

namespace kavro::pack::detail {
namespace {

std::unexpected<WholeFileError> unreadable(int error) {
  return std::unexpected(WholeFileError{WholeFileErrc::kUnreadable, std::strerror(error)});
}

std::unexpected<WholeFileError> over_limit(const ArchiveLimits& limits) {
  return std::unexpected(WholeFileError{WholeFileErrc::kOverLimit, pack_archive_limit_message(limits)});
}

}  // namespace

std::expected<std::string, WholeFileError> read_whole_file_or_why(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return unreadable(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return unreadable(EISDIR);
  }
  // No file the pack code reads may exceed what a whole pack may hold: one
  // over it is refused from its size, and one that grows while read is cut
  // off one byte past the limit, so memory never follows a hostile file.
  const auto limits = effective_archive_limits();
  const std::uint64_t limit = limits.archive_bytes;
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return over_limit(limits);
  }
  std::string bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return unreadable(e);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      ::close(fd);
      return over_limit(limits);
    }
  }
  ::close(fd);
  return bytes;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file_or_why(path);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

}  // namespace kavro::pack::detail
