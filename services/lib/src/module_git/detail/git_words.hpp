#pragma once
// Small readers of git's text output shared by the publication steps:
// object ids and blank-separated fields.

#include <string_view>
#include <vector>

namespace kavro::module_git::detail {

// Exactly 40 hexadecimal digits, either case.
[[nodiscard]] bool is_object_id(std::string_view id);

// The pieces between runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_blanks(std::string_view line);

}  // namespace kavro::module_git::detail
