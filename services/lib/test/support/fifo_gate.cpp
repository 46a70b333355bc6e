#include "fifo_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavro::test {

FifoGate::FifoGate(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }
}

FifoGate::~FifoGate() {
  (void)open();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string FifoGate::shell_wait() const { return "read _ < '" + path_.string() + "'"; }

bool FifoGate::open() {
  // A writer that does not wait: it opens only while a reader holds the
  // pipe, which is a child at the gate.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  (void)::write(fd, "\n", 1);
  ::close(fd);
  return true;
}

}  // namespace kavro::test
