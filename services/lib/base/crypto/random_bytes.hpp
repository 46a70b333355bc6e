#pragma once
// Bytes from a cryptographically secure generator (OpenSSL, seeded from the
// operating system), for keys, nonces, tokens and for names
// that must not be guessable or collide, such as temporary file names.

#include <cstddef>
#include <string>

namespace kavro::crypto {

// `count` random bytes. The generator does not fail once the system
// is up; if it ever does, the process stops rather than use weak bytes.
[[nodiscard]] std::string random_bytes(std::size_t count);

}  // namespace kavro::crypto
