/*
 * Default answers for a handler that overrides nothing: it has a server identity but offers no
 * tools.
 */
#include "mcp/server_handler.hpp"

namespace kavro::mcp {

namespace asio = boost::asio;
using nlohmann::json;

json default_server_info() {
  // json::object() is spelled out because bare braces would give null here.
  return json{{"serverInfo", {{"name", "kavro"}, {"version", "0.1.0"}}}, {"capabilities", json::object()}};
}

json ServerHandler::server_info(const CallContext&) { return default_server_info(); }

asio::awaitable<std::expected<json, RpcError>> ServerHandler::list_tools(CallContext&, const json&) {
  json none = {{"tools", json::array()}};
  co_return none;
}

asio::awaitable<std::expected<json, RpcError>> ServerHandler::call_tool(CallContext&, const std::string&,
                                                                        const std::optional<json>&) {
  // Invalid params, not method not found: "tools/call" itself exists, the named tool does not.
  co_return std::unexpected(RpcError{kInvalidParams, "tool not found"});
}

}  // namespace kavro::mcp
