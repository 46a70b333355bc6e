#pragma once
// The three built-in tools a bot's model is offered (find_tools, use_tool,
// query), defined from the same records the MCP server lists; and the event
// a tool search logs when it has nothing to offer.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavro::dispatch {

// {name, description, input_schema} of find_tools, use_tool and query, in
// that order, each missing tool left out. use_tool's schema requires
// `module`, for a bot as for an MCP client.
[[nodiscard]] std::vector<nlohmann::json> local_tool_definitions();

// The warning "capability access miss" with the principal and the cause.
void log_capability_access_miss(std::string_view principal, std::string_view cause);

}  // namespace kavro::dispatch
