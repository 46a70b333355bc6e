#pragma once
// Log targets that several files write under, each spelled once: a filter
// directive for one of them then reaches every file that shares it.

#include <string_view>

namespace kavro::log {

// The MCP service's own events, wherever in the libraries they come from.
inline constexpr std::string_view kMcpTarget = "kavro_mcp";
// The OAuth and SSE front of the MCP service.
inline constexpr std::string_view kOauthSseTarget = "kavro_mcp::oauth_sse";
// Heartbeat passes and their executions.
inline constexpr std::string_view kHeartbeatTarget = "kavro_lib::heartbeat";
// Module accounts, sessions and child placement.
inline constexpr std::string_view kSubstrateTarget = "kavro_lib::module_substrate";

}  // namespace kavro::log
