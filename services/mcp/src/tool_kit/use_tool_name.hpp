#pragma once
// The tool name of a use_tool call: trimmed, 1 to 200 characters, and never
// the catalogue tools themselves, so the dispatcher cannot recurse.

#include <expected>
#include <string>
#include <string_view>

namespace kavro::tool_kit {

// Characters are Unicode scalar values, not bytes.
inline constexpr std::size_t kUseToolNameMax = 200;

// The trimmed name, or "use_tool: tool must be 1..=200 characters" or
// "use_tool: dispatcher_recursion: call find_tools directly, then invoke a
// discovered module tool".
[[nodiscard]] std::expected<std::string_view, std::string> check_use_tool_name(std::string_view tool);

}  // namespace kavro::tool_kit
