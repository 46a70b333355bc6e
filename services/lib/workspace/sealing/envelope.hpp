#pragma once
// The sealed envelope: a prefix naming what is sealed, then base64url (no
// padding) of a 24-byte random nonce and the XChaCha20-Poly1305 ciphertext
// with its 16-byte tag. The prefix is the associated data, so a value sealed
// under one prefix never opens under another.

#include <optional>
#include <string>
#include <string_view>

#include "sealing/sealing_key.hpp"

namespace kavro::sealing {

// The sealed text. A failure of the random source stops the process.
[[nodiscard]] std::string seal_envelope(const SealingKey& key, std::string_view prefix, std::string_view plaintext);

// The plaintext, or nothing for any fault: another prefix (compared byte for
// byte), padding or a character outside the URL-safe alphabet, non-zero
// unused bits, 24 decoded bytes or fewer, or a failed authentication. Never
// says which.
[[nodiscard]] std::optional<std::string> open_envelope(const SealingKey& key, std::string_view prefix,
                                                       std::string_view sealed);

}  // namespace kavro::sealing
