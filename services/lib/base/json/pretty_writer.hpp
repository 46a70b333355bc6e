#pragma once
// Indented JSON for files people read and diff: two spaces per level, one
// member or item per line, ": " after each name, and members of every object
// in byte order of their names (or in stored order, for records that fix
// their key order), so rewriting unchanged content gives the same bytes.
// Strings are escaped as the compact writer escapes them.

#include <string>

#include "json/value.hpp"

namespace kavro::json {

// The tree in indented form without a final line break. Empty objects and
// arrays are "{}" and "[]"; numbers keep their literal text.
[[nodiscard]] std::string write_pretty_sorted(const Value& value);

// The same layout with members in stored order, for files whose records fix
// the order of their keys.
[[nodiscard]] std::string write_pretty(const Value& value);

}  // namespace kavro::json
