#pragma once
// Domain to ASCII for the URL host parser: the part of IDNA the system needs
// (ASCII case folding, Latin-1 and full-width mappings, label separators,
// Punycode for non-ASCII labels, validation of "xn--" labels).

#include <optional>
#include <string>
#include <string_view>

namespace kavro::url::detail {

// Nothing when the domain cannot be converted (empty result, a bad
// "xn--" label, a disallowed code point).
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view utf8);

[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view label);
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view label);

}  // namespace kavro::url::detail
