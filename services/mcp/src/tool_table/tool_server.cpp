/*
 * Serves one session's tools from two sources: the router given at construction and the connection
 * hooks, which may be set later. Listing joins both into one JSON array under the same bracketed
 * key, and a call goes to one source or the other by the form of its name. While a hook is empty
 * its source is skipped and the router alone answers.
 */
#include "tool_table/tool_server.hpp"

#include "bot_mcp/remote_session.hpp"
#include "tool_kit/server_instructions.hpp"

namespace kavro::tool_table {

namespace asio = boost::asio;
using njson = nlohmann::json;

// key_ is built from label_, not from the parameter, which has been moved from by then; this
// relies on label_ being declared before key_.
ToolServer::ToolServer(std::string label, std::string operating_revision, ToolRouter router)
    : label_(std::move(label)),
      key_(tool_kit::sanitize_instance_key(label_)),
      operating_revision_(std::move(operating_revision)),
      router_(std::move(router)) {}

njson ToolServer::server_info(const mcp::CallContext&) { return tool_kit::server_info(label_, operating_revision_); }

asio::awaitable<std::expected<njson, mcp::RpcError>> ToolServer::list_tools(mcp::CallContext& ctx, const njson&) {
  njson tools = njson::array();
  const auto prefixed = [this](std::optional<std::string_view> description) {
    return description ? "[" + key_ + "] " + std::string(*description) : "[" + key_ + "]";
  };
  for (const auto& r : router_.list()) {
    auto t = to_json(r);
    t["description"] = prefixed(r.description);
    tools.push_back(std::move(t));
  }
  if (connection_tools_.discover) {
    auto discovering = connection_tools_.discover(ctx);
    auto discovered = co_await std::move(discovering);
    for (auto& t : discovered) {
      // A discovered tool must already hold a string description, since get_ref throws on another
      // type.
      t["description"] = prefixed(t["description"].get_ref<const std::string&>());
      tools.push_back(std::move(t));
    }
  }
  co_return njson{{"tools", std::move(tools)}};
}

asio::awaitable<std::expected<njson, mcp::RpcError>> ToolServer::call_tool(mcp::CallContext& ctx,
                                                                           const std::string& name,
                                                                           const std::optional<njson>& arguments) {
  if (bot_mcp::parse_outbound_tool_name(name) && connection_tools_.call) {
    auto calling = connection_tools_.call(ctx, name, arguments ? *arguments : njson::object());
    co_return co_await std::move(calling);
  }
  const auto* route = router_.find(name);
  if (route == nullptr) co_return std::unexpected(mcp::RpcError{mcp::kInvalidParams, "tool not found", {}});
  // The copy lives in this coroutine's frame, so the callable and its captures last until the
  // awaited call ends.
  auto call = route->call;
  auto result = call(ctx, arguments ? *arguments : njson::object());
  co_return co_await std::move(result);
}

}  // namespace kavro::tool_table
