#include "sealing/sealing_key.hpp"

#include "crypto/sha256_stream.hpp"

namespace kavro::sealing {
namespace {

// Versioned so a future change of the token format can derive a fresh key.
// 27 bytes.
constexpr std::string_view kTokenLabel = "kavro-oauth-sealed-token-v1";
// 34 bytes; differs from the token label, so a client id never opens as a
// token and the reverse.
constexpr std::string_view kRegistrationLabel = "kavro-oauth-client-registration-v1";
static_assert(kTokenLabel.size() == 27);
static_assert(kRegistrationLabel.size() == 34);

SealingKey key_from(const crypto::Sha256Digest& digest) {
  SealingKey key;
  key.bytes = digest;
  return key;
}

}  // namespace

crypto::Sha256Digest sha256_two_parts(std::string_view value, std::string_view label) {
  // Streamed, so the secret is never copied into a joined buffer.
  crypto::Sha256Stream stream;
  stream.update(label);
  stream.update(value);
  return stream.finish();
}

SealingKey token_sealing_key(std::string_view client_secret) {
  return key_from(sha256_two_parts(client_secret, kTokenLabel));
}

SealingKey registration_key(std::string_view client_secret) {
  return key_from(sha256_two_parts(client_secret, kRegistrationLabel));
}

}  // namespace kavro::sealing
