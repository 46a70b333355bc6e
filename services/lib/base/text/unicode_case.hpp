#pragma once
// Full Unicode lower-casing (the default, locale-independent mapping, with
// its context rules such as a word-final sigma), for keys that must compare
// equal however a person typed them: e-mail addresses, line keys, and the
// mention of a name in a message.

#include <string>
#include <string_view>

namespace kavro::text {

// `text` (UTF-8) in lower case; invalid bytes become U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Whether `text` mentions `name` as "@name", case aside (full lower-casing
// of both): at a place where the character before the at sign and the one
// after the name are each none of a letter or digit (Unicode alphabetic or
// numeric), a hyphen or an underscore. Every occurrence is tried.
[[nodiscard]] bool mentions_name(std::string_view text, std::string_view name);

}  // namespace kavro::text
