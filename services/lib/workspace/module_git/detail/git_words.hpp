#pragma once
// Small readers of git's text output shared by the publication steps:
// object ids, blank-separated fields, bytes as text.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::module_git::detail {

// Exactly 40 hexadecimal digits, either case.
[[nodiscard]] bool is_object_id(std::string_view id);

// The pieces between runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_blanks(std::string_view line);

// Bytes git printed, or a path as the system gave it, as valid UTF-8 with
// ill-formed sequences replaced by U+FFFD, fit for a message or a record.
[[nodiscard]] std::string lossy(std::string_view bytes);

// A JSON string value holding `text`.
[[nodiscard]] json::Value json_text(std::string_view text);

}  // namespace kavro::module_git::detail
