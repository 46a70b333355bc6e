/*
 * Reopens a directory through its descriptor and wraps it in a stream whose deleter closes both.
 */
#include "fs/dir_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::fs {

void DirStreamCloser::operator()(DIR* stream) const { ::closedir(stream); }

std::expected<DirStream, int> open_dir_stream(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DirStream stream(::fdopendir(fd));
  if (!stream) {
    // Kept before close can change it; after a failed fdopendir the descriptor is still ours.
    const int number = errno;
    ::close(fd);
    return std::unexpected(number);
  }
  return stream;
}

}  // namespace kavro::fs
