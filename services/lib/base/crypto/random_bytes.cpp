#include "crypto/random_bytes.hpp"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "invariant/assert.hpp"

namespace kavro::crypto {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    // OpenSSL's generator is seeded from the operating system and reseeds
    // itself; RAND_bytes takes an int, so large requests go in pieces.
    const std::size_t piece = std::min<std::size_t>(count - done, INT_MAX);
    // A failing generator must stop the process: a key or token made of
    // what the buffer held before would be guessable.
    const int filled = RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece));
    KAVRO_ASSERT(filled == 1, "OpenSSL's generator gives random bytes");
    done += piece;
  }
  return out;
}

}  // namespace kavro::crypto
