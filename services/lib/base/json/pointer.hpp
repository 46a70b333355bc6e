#pragma once
// JSON pointer look-up (RFC 6901) on a read tree.

#include <string_view>

#include "json/value.hpp"

namespace kavro::json {

// The value the pointer leads to, or nullptr. "" is the whole value; "~0"
// and "~1" stand for "~" and "/"; an array index is decimal digits without
// leading zeros.
[[nodiscard]] const Value* at_pointer(const Value& root, std::string_view pointer);

// The string the pointer leads to, or nullptr when it leads nowhere or to
// another kind of value.
[[nodiscard]] const std::string* string_at_pointer(const Value& root, std::string_view pointer);

}  // namespace kavro::json
