#pragma once
// The MCP door of asking a live bot: `bot_ask` on the audited road (its
// name and body checked, admission to the named module, its mcp_audit row,
// the reply driven to its end), its in-process route and its tool route.

#include <optional>
#include <string>
#include <string_view>

#include "audit/in_process_route.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_tools {

inline constexpr std::string_view kBotAskTool = "bot_ask";
inline constexpr std::string_view kBotAskLengths = "bot_ask: name must be 1..64 and body 1..8000 characters";

// The name and body trimmed, or kBotAskLengths unless the name is 1 to 64
// bytes and the body 1 to 8000.
[[nodiscard]] std::optional<tool_kit::BotAskArgs> checked_bot_ask_args(tool_kit::BotAskArgs args);

// The audited handler; also the boxing operation of the in-process road.
// The calling turn is the context's.
[[nodiscard]] audit::BoxedCall bot_ask_handler(tool_kit::ServiceContext context, tool_kit::BotAskArgs args);

void register_bot_ask_tool(audit::InProcessTools& table);

}  // namespace kavro::bot_tools
