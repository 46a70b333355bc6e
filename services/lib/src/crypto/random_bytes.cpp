/*
 * Fills a string with bytes from the kernel's random source, carrying on after short or
 * interrupted reads and aborting the process on any other error.
 */
#include "crypto/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kavro::crypto {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t r = ::getrandom(out.data() + done, count - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace kavro::crypto
