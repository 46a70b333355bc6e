#pragma once
// The header values the authorization server accepts in Authorization,
// kavro-module and Origin: visible ASCII and tabs only.

#include <string_view>

namespace kavro::oauth {

// Every byte 0x20 to 0x7E or a horizontal tab.
[[nodiscard]] inline bool is_visible_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace kavro::oauth
