#pragma once
// Bytes from the operating system's random source (getrandom), for names
// that must not be guessable or collide, such as temporary file names.

#include <cstddef>
#include <string>

namespace kavro::crypto {

// `count` random bytes. The kernel's source does not fail once the system
// is up; if it ever does, the process stops rather than use weak bytes.
[[nodiscard]] std::string random_bytes(std::size_t count);

}  // namespace kavro::crypto
