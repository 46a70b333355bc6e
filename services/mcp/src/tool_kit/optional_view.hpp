#pragma once
// A view of an optional text, for the calls that take an optional view while
// the request keeps the owned text.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::tool_kit {

// The text viewed, or nothing when there is none; valid while `text` lives.
[[nodiscard]] inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace kavro::tool_kit
