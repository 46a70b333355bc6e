#pragma once
// The tool router: built-in tools by name, each a record and the call that
// runs it. Sessions strip theirs to the session tools; listings come sorted
// by name, never in hash order.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "mcp/rpc_error.hpp"
#include "mcp/server_handler.hpp"
#include "tool_kit/service_context.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::dispatch {
struct ConnectionToolHooks;
}  // namespace kavro::dispatch

namespace kavro::tool_table {

// Runs one tools/call with its arguments (an empty object when the call
// had none): the call result, or the protocol error of arguments that do
// not read.
using ToolCall = std::function<boost::asio::awaitable<std::expected<nlohmann::json, mcp::RpcError>>(
    mcp::CallContext& ctx, nlohmann::json arguments)>;

struct Route {
  tool_kit::ToolRecord record;
  ToolCall call;
};

class ToolRouter {
 public:
  // A route whose name is present already replaces the earlier one.
  void insert(Route route);
  // The removed route, or nothing when the name has none.
  std::optional<Route> remove(std::string_view name);
  [[nodiscard]] const Route* find(std::string_view name) const;
  // The records, sorted by name in byte order.
  [[nodiscard]] std::vector<tool_kit::ToolRecord> list() const;
  [[nodiscard]] std::size_t size() const { return routes_.size(); }

 private:
  std::unordered_map<std::string_view, Route> routes_;
};

// Who a router's calls run for: the caller as its token was admitted and the
// state every caller shares. Each call builds its own context (and request
// scope) from them.
struct RouteCaller {
  std::shared_ptr<const tool_kit::CallerState> caller;
  std::shared_ptr<const tool_kit::ServiceState> service;
};

// The caller one MCP request's own bearer token admitted, set on that
// request: a session's calls run as the token of the request that carries
// them, not as the one that opened the session.
struct RequestCaller {
  std::shared_ptr<const tool_kit::CallerState> caller;
};

// The router of every built-in tool whose handler exists, its calls run for
// `who`; each tool adds its route here when its handler lands.
[[nodiscard]] ToolRouter tool_router(RouteCaller who);

// A tool's outcome as a tools/call result: one text content holding the
// result or the failure text cut to the tool-result cap, "isError" set for a
// failure, no structured content.
[[nodiscard]] nlohmann::json text_call_result(const audit::ToolResult& result);

// The connection tools of the service's MCP connection, their calls run for `who`.
[[nodiscard]] dispatch::ConnectionToolHooks connection_tool_hooks(RouteCaller who);

// Removes every built-in tool but find_tools, use_tool and query.
void keep_session_tools(ToolRouter& router);

}  // namespace kavro::tool_table
