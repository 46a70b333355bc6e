/*
 * Draws 16 random bytes, stamps the UUID version and variant into them, and spells them in
 * hexadecimal.
 */
#include "crypto/random_uuid.hpp"

#include "crypto/random_bytes.hpp"

namespace kavro::crypto {

std::string random_uuid_v4_hex() {
  std::string bytes = random_bytes(16);
  // The low nibble stays random: 0xA7 becomes 0x47. Below, 0xFF becomes 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace kavro::crypto
