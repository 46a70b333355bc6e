#pragma once
// The tools that manage a module's bots' outbound MCP connections: list,
// save and remove. The connection rules are the module's database functions
// (fn::bot_mcp_list, fn::bot_mcp_save, fn::bot_mcp_remove); the bodies build
// their $args, check a saved URL's destination and transport first, and
// write an OAuth client secret by a statement of its own after the row.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/bot_mcp_args.hpp"

namespace kavro::bot_tools {

inline constexpr std::string_view kBotMcpListTool = "bot_mcp_list";
inline constexpr std::string_view kBotMcpSaveTool = "bot_mcp_save";
inline constexpr std::string_view kBotMcpRemoveTool = "bot_mcp_remove";
inline constexpr std::string_view kBotMcpOAuthBeginTool = "bot_mcp_oauth_begin";
inline constexpr std::string_view kBotMcpOAuthFinishTool = "bot_mcp_oauth_finish";

// Each returns the function's value as compact JSON, or a failure text.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> bot_mcp_list_body(tool_kit::BotMcpBotArgs args,
                                                                          request::RequestSession& session);
// A refused destination or transport writes nothing; a failed secret store
// leaves the saved row.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> bot_mcp_save_body(tool_kit::BotMcpSaveArgs args,
                                                                          request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> bot_mcp_remove_body(tool_kit::BotMcpNamedArgs args,
                                                                            request::RequestSession& session);

// Nothing when the save may reach the database; else the refusal text.
[[nodiscard]] std::optional<std::string> bot_mcp_save_refusal(const tool_kit::BotMcpSaveArgs& args);

void insert_bot_mcp_routes(audit::InProcessTools& tools);

}  // namespace kavro::bot_tools
