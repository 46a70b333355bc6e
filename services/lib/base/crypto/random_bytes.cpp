#include "crypto/random_bytes.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <openssl/rand.h>

namespace kavro::crypto {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // OpenSSL's generator is seeded from the operating system and reseeds
    // itself; RAND_bytes takes an int, so large requests go in pieces.
    const std::size_t piece = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece)) != 1) std::abort();
    done += piece;
  }
  return out;
}

}  // namespace kavro::crypto
