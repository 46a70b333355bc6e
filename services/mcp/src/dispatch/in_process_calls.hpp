#pragma once
// The table of the built-in tools run in process: every family's routes
// (audit/in_process_route.hpp), by tool name.

#include "audit/in_process_route.hpp"

namespace kavro::dispatch {

// The table of every built-in tool that has an in-process route. The roof
// defines it (tool_table/in_process_calls.cpp): it names every family, the
// bot tools among them, whose turns call back down through this folder.
[[nodiscard]] audit::InProcessTools builtin_in_process_tools();

}  // namespace kavro::dispatch
