#pragma once
// Reading database rows whose other members are ignored: the named members
// of an object (or, where allowed, an array of exactly their values in
// order), each required one present once. Failures are decoder messages
// that become LibError::Json.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace kavro::registry::detail {

// Null where an optional member is absent. "invalid type: <kind>, expected
// <expecting>", "invalid length <n>, expected <expecting> with <k> elements",
// "duplicate field `x`" or "missing field `x`".
[[nodiscard]] std::expected<std::vector<const json::Value*>, std::string> pick_fields(
    const json::Value& value, std::string_view expecting, const std::vector<json::FieldSpec>& fields,
    bool array_form = false);

// "invalid type: <kind>, expected a string" and the like.
[[nodiscard]] std::expected<std::string, std::string> string_field(const json::Value* value);
[[nodiscard]] std::expected<bool, std::string> bool_field(const json::Value* value);
// Absent or null gives nothing.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string_field(const json::Value* value);

}  // namespace kavro::registry::detail
