#pragma once
// Building the JSON answers of the inventory and the migration run.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kavro::schema_apply::detail {

[[nodiscard]] inline json::Member member(std::string name, json::Value value) {
  return json::Member{std::move(name), std::move(value), {}};
}

[[nodiscard]] inline json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

}  // namespace kavro::schema_apply::detail
