#pragma once
// Hand-written schema fragments that replace the generated schema of a few
// argument fields: what generation cannot state (an allowlist, a minimum
// count, a closed set that may be null, a list-or-string value).

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::tool_kit {

// {"anyOf":[{"type":"null"},{"enum":VALUES,"type":"string"}]}
[[nodiscard]] nlohmann::json optional_enum_schema(std::span<const std::string_view> values);
// {"items":{"enum":ALLOWED,"type":"string"},"minItems":1,"type":"array"}
[[nodiscard]] nlohmann::json required_allowlisted_string_array_schema(std::span<const std::string_view> allowed);

[[nodiscard]] nlohmann::json schema_find_files_sort_by();
[[nodiscard]] nlohmann::json schema_find_files_sort_order();
[[nodiscard]] nlohmann::json schema_required_node_fields();
// Null, an array of segments, or one slash-delimited string.
[[nodiscard]] nlohmann::json schema_find_files_path();

}  // namespace kavro::tool_kit
