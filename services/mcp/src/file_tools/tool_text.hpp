#pragma once
// What a file tool body hands back: one reply text or one error text, each
// plain text for people or compact JSON with members in byte order, and the
// small builders of those JSON texts.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace kavro::file_tools {

// The reply text on success, the error text on failure.
using ToolText = std::expected<std::string, std::string>;

// An error text as the failure side of a ToolText (or of any result whose
// error is a text).
[[nodiscard]] inline std::unexpected<std::string> tool_error(std::string text) {
  return std::unexpected(std::move(text));
}

[[nodiscard]] json::Value number_value(std::uint64_t number);
[[nodiscard]] json::Value text_value(std::string text);
[[nodiscard]] json::Value string_array(const std::vector<std::string>& items);

// The object written compactly, members (and nested members) in byte order.
[[nodiscard]] std::string sorted_object_text(std::vector<json::Member> members);

}  // namespace kavro::file_tools
