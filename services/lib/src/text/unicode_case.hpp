#pragma once
// Full Unicode lower-casing (the default, locale-independent mapping, with
// its context rules such as a word-final sigma), for keys that must compare
// equal however a person typed them: e-mail addresses, line keys.

#include <string>
#include <string_view>

namespace kavro::text {

// `text` (UTF-8) in lower case; invalid bytes become U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace kavro::text
