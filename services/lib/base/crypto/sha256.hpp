#pragma once
// SHA-256 of a byte string, raw or as lower-case hexadecimal text. The
// implementation (OpenSSL EVP) stays in the .cpp file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits, high nibble first.
[[nodiscard]] std::string hex_lower(const Sha256Digest& digest);

// hex_lower(sha256(bytes)).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace kavro::crypto
