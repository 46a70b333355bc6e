#pragma once
// The table of the built-in tools run in process: every family's routes
// (tool_kit/in_process_route.hpp), by tool name.

#include "tool_kit/in_process_route.hpp"

namespace kavro::tools {

// The table of every built-in tool that has an in-process route.
[[nodiscard]] InProcessTools builtin_in_process_tools();

}  // namespace kavro::tools
