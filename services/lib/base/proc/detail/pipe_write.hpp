#pragma once
// Writing into a child's standard input without SIGPIPE: a child that closed
// its input must fail the write, never raise the signal on the whole process
// (a host that does not ignore it would die).

#include <sys/types.h>

#include <cstddef>

namespace kavro::proc::detail {

// write(2) with SIGPIPE blocked for this thread; a SIGPIPE the write raised
// is taken off the thread before the old mask comes back. errno is kept.
[[nodiscard]] ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// sendfile(2) from `in_fd` (at its current offset) to `out_fd` under the same
// guard.
[[nodiscard]] ssize_t sendfile_without_sigpipe(int out_fd, int in_fd, std::size_t count);

}  // namespace kavro::proc::detail
