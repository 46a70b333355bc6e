#pragma once
// What a service plugs into the MCP protocol server for one session: its
// server information, its tool listing and its tool calls. Every other
// request kind gets the protocol server's default answer.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "async/stop_signal.hpp"
#include "http/request_extensions.hpp"
#include "mcp/rpc_error.hpp"

namespace kavro::mcp {

// One request as a hook sees it.
struct CallContext {
  std::string session_id;        // empty for a request served without a session
  std::string protocol_version;  // the version the request runs under
  nlohmann::json meta;           // the request's params._meta, or null
  nlohmann::json request_id;
  // Fires when the client cancels this request or the session ends.
  async::StopSignal cancelled;
  // Sends a notification to the client ahead of the answer (progress and
  // the like): on the request's event stream when it has one, else on the
  // session's standing stream. Never fails; a gone client just misses it.
  std::function<boost::asio::awaitable<void>(std::string method, nlohmann::json params)> notify;
  // The values the service set on the HTTP request that carried this
  // message (never null); a session's later requests carry their own.
  std::shared_ptr<const http::RequestExtensions> extensions = std::make_shared<const http::RequestExtensions>();
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  // Who the session belongs to, for the limit on one owner's sessions;
  // empty (the default) leaves it under the service's limit alone.
  [[nodiscard]] virtual std::string session_owner() const { return {}; }

  // The initialize result's members other than protocolVersion:
  // "serverInfo", "capabilities" and optionally "instructions".
  [[nodiscard]] virtual nlohmann::json server_info(const CallContext& ctx);

  // The "tools/list" result ({"tools": [...]}); the default lists none.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> list_tools(
      CallContext& ctx, const nlohmann::json& params);

  // The "tools/call" result ({"content": [...], "isError": bool}) or a
  // protocol error; the default knows no tool.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::json, RpcError>> call_tool(
      CallContext& ctx, const std::string& name, const std::optional<nlohmann::json>& arguments);
};

// The server information used when a handler does not supply its own.
[[nodiscard]] nlohmann::json default_server_info();

}  // namespace kavro::mcp
