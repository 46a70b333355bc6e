#pragma once
// The one vocabulary of record-reader error texts: what a reader says when a
// value has the wrong type, a member is missing, unknown or repeated, or a
// tag names no variant. Every arguments and request reader words its
// errors through these, so clients see one phrasing everywhere.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/value.hpp"

namespace kavro::json {

// How a found value is named: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (quotes and backslashes escaped),
// "sequence", "map".
[[nodiscard]] std::string unexpected_value(const Value& value);
[[nodiscard]] std::string unexpected_value(const nlohmann::json& value);
// The same without the value ("integer", "string"), for members that may
// hold secrets.
[[nodiscard]] std::string_view unexpected_kind(const Value& value);

// "invalid type: <found>, expected <expected>".
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
// "missing field `name`".
[[nodiscard]] std::string missing_field(std::string_view name);
// "duplicate field `name`".
[[nodiscard]] std::string duplicate_field(std::string_view name);
// "unknown field `name`, expected one of `a`, `b`, `c`" ("expected `a`" for
// one name, "expected `a` or `b`" for two, "there are no fields" for none).
[[nodiscard]] std::string unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
// "unknown field `name`": a key that no record of a flattened pair knows.
[[nodiscard]] std::string unknown_field(std::string_view name);
// "unknown variant `name`, expected …" (the same list forms).
[[nodiscard]] std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
// "invalid length <n>, expected <expected>".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace kavro::json
