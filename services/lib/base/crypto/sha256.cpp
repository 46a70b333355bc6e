#include "crypto/sha256.hpp"

#include <memory>

#include <openssl/evp.h>

#include "invariant/assert.hpp"

namespace kavro::crypto {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  // These calls fail only when the library is out of memory or broken; a
  // wrong digest would be worse than stopping.
  const bool digested = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
                        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  KAVRO_ASSERT(digested, "OpenSSL computes a SHA-256 digest");
  return out;
}

std::string hex_lower(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace kavro::crypto
