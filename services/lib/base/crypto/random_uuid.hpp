#pragma once
// Random version-4 UUIDs.

#include <string>

namespace kavro::crypto {

// A fresh version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
[[nodiscard]] std::string random_uuid_v4_hex();

}  // namespace kavro::crypto
