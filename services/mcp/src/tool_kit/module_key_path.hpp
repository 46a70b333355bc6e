#pragma once
// A module address as a tool call gives it: one module id, or a key path
// of ids separated by "/" (a child relative to the connection's module).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::tool_kit {

// The trimmed segments in order; "module must be a valid module identifier
// or key path" when any piece (an empty one included) is no module id.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_module_key_path(std::string_view text);

}  // namespace kavro::tool_kit
