#pragma once
// The 32-byte keys of sealed values, each derived from the configured OAuth
// client secret under a label of its own, so a value sealed for one purpose
// never opens for another; and the labelled digest they are made with.

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/sha256.hpp"

namespace kavro::sealing {

struct SealingKey {
  std::array<std::uint8_t, 32> bytes{};
};

// SHA-256 over the label's bytes followed directly by the value's: no
// separator, no length prefix. Each caller passes its own fixed label.
[[nodiscard]] crypto::Sha256Digest sha256_two_parts(std::string_view value, std::string_view label);

// The key of access, refresh and browser tokens.
[[nodiscard]] SealingKey token_sealing_key(std::string_view client_secret);
// The key of client registrations (sealed client ids).
[[nodiscard]] SealingKey registration_key(std::string_view client_secret);

}  // namespace kavro::sealing
