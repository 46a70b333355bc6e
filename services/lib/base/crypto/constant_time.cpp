#include "crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace kavro::crypto {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry null data pointers, so they are answered before CRYPTO_memcmp sees them.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kavro::crypto
