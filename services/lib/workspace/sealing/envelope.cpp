/*
 * Seals text into a prefixed token and opens it again with libsodium's XChaCha20-Poly1305. Sealing
 * builds nonce, ciphertext and tag in one buffer, encodes that buffer and puts the prefix in front
 * in clear. Opening undoes these steps in reverse and returns nothing at the first one that fails.
 * Both directions pass the prefix as associated data, so they must agree on it byte for byte.
 */
#include "sealing/envelope.hpp"

#include <sodium.h>

#include "codec/base64.hpp"
#include "crypto/random_bytes.hpp"
#include "invariant/assert.hpp"

namespace kavro::sealing {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

// libsodium picks its implementations once; the call is idempotent and
// thread-safe, and fails only when the library cannot run at all.
void ensure_sodium() {
  // The static initialiser runs once even when several threads arrive together; later calls just
  // test the stored result.
  static const bool ready = sodium_init() >= 0;
  KAVRO_ASSERT(ready, "libsodium initialises");
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string seal_envelope(const SealingKey& key, std::string_view prefix, std::string_view plaintext) {
  ensure_sodium();
  std::string raw = crypto::random_bytes(kNonceBytes);
  // The buffer starts as the nonce and grows to its final size before encryption, which writes
  // straight in behind the nonce. A plaintext of 10 bytes gives 24 + 10 + 16 = 50 bytes, or 67
  // characters after encoding.
  raw.resize(kNonceBytes + plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(raw.data() + kNonceBytes), &written,
                                             bytes_of(plaintext), plaintext.size(), bytes_of(prefix), prefix.size(),
                                             nullptr, bytes_of(raw), key.bytes.data());
  raw.resize(kNonceBytes + written);
  std::string out(prefix);
  out += codec::base64url_encode(raw);
  return out;
}

std::optional<std::string> open_envelope(const SealingKey& key, std::string_view prefix, std::string_view sealed) {
  // The size test comes first, so a text shorter than the prefix is refused without a comparison.
  if (sealed.size() < prefix.size() || sealed.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto raw = codec::base64url_decode(sealed.substr(prefix.size()));
  // Shorter than nonce and tag cannot authenticate; this also refuses the
  // bare nonce of 24 bytes.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  ensure_sodium();
  // This is a view into the decoded buffer, which must stay alive and unchanged until decryption
  // is done.
  const std::string_view cipher = std::string_view(*raw).substr(kNonceBytes);
  // The length check above keeps this subtraction from wrapping. An envelope of exactly 40 decoded
  // bytes holds an empty plaintext.
  std::string plain(cipher.size() - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                                                 bytes_of(cipher), cipher.size(), bytes_of(prefix), prefix.size(),
                                                 bytes_of(*raw), key.bytes.data()) != 0) {
    // A different key, prefix, nonce or ciphertext ends here, and the output buffer is dropped
    // unread.
    return std::nullopt;
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace kavro::sealing
