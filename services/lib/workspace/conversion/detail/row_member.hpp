#pragma once
// Reading one member of a conversion row, where a member the row lacks reads
// as null.

#include <string_view>

#include "json/value.hpp"

namespace kavro::conversion::detail {

// The member `name` of `row`, or null when `row` is not an object or lacks
// it: two rows that both lack a member then agree on it.
[[nodiscard]] inline const json::Value& member(const json::Value& row, std::string_view name) {
  static const json::Value kNull;
  const auto* found = row.is_object() ? row.find(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

}  // namespace kavro::conversion::detail
