#pragma once
// Asio opens and accepts sockets without close-on-exec. Every child the
// program starts closes its other descriptors anyway; the flag keeps a
// socket out of any other program a library might exec.

#include <fcntl.h>

namespace kavro::http::detail {

inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kavro::http::detail
