#pragma once
// Readers of single `module` rows that module app endpoints get back from
// their own queries: the row's shape, its text members and whether its
// parent reference is half there. A row is held as its member map.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::registry {

using ModuleRow = std::map<std::string, json::Value>;

// Null, [] and [x] (recursively) unwrap to no row or x's row; an object is the
// row. LibError::Db "module row had an unexpected shape: {compact JSON}" else.
[[nodiscard]] std::expected<std::optional<ModuleRow>, error::LibError> parse_module_row(const json::Value& value);

// Null gives no rows, an object one row, [[...]] its inner array. Every
// element must be an object ("module row had an unexpected shape: {element}");
// a string, number or boolean fails with "module rows had an unexpected
// shape: {value}".
[[nodiscard]] std::expected<std::vector<ModuleRow>, error::LibError> parse_module_rows(const json::Value& value);

// The member's text as stored (not trimmed); LibError::Db "module row is
// missing `{name}`" when it is absent or not a string.
[[nodiscard]] std::expected<std::string, error::LibError> module_row_string_field(const ModuleRow& row,
                                                                                  std::string_view name);

// Absent, null, or a string that trims to "" or to NONE in any letter case.
[[nodiscard]] bool is_none_value(const json::Value* value);

// Exactly one of `parent` and `parent_incarnation` is none-like.
[[nodiscard]] bool has_incomplete_parent_reference(const ModuleRow& row);

}  // namespace kavro::registry
