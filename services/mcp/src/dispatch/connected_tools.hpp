#pragma once
// The tools of a module's outbound MCP connections on the service's own MCP
// connection: discovered afresh for every tools/list and called directly by
// their "mcp__<connection>__<tool>" names, each in a session of its own in
// the caller's default module, as an agent (no bot, no heartbeat).

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bot_mcp/connection_tools.hpp"
#include "mcp/server_handler.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::dispatch {

// What the tool server asks of the connection tools.
struct ConnectionToolHooks {
  // Tool records ({name, description, inputSchema}) in discovery order.
  std::function<boost::asio::awaitable<std::vector<nlohmann::json>>(mcp::CallContext& ctx)> discover;
  // A tools/call result: one text content, isError on a failure.
  std::function<boost::asio::awaitable<nlohmann::json>(mcp::CallContext& ctx, std::string name,
                                                       nlohmann::json arguments)>
      call;
};

// Nothing when admission, the audit connection or the session's end fails;
// entries without a text name and description and an object schema are
// left out.
[[nodiscard]] boost::asio::awaitable<std::vector<nlohmann::json>> discover_connection_tools(
    tool_kit::ServiceContext context, bot_mcp::ConnectionToolOptions options = {});

// Admission and audit-connection failures are failed tool results with
// their text, like the call's own failures.
[[nodiscard]] boost::asio::awaitable<nlohmann::json> call_connected_tool(tool_kit::ServiceContext context,
                                                                         std::string name, nlohmann::json arguments,
                                                                         bot_mcp::ConnectionToolOptions options = {});

// A listed connection entry as a tools/list record, or nothing.
[[nodiscard]] std::optional<nlohmann::json> connection_tool_record(const nlohmann::json& entry);

}  // namespace kavro::dispatch
