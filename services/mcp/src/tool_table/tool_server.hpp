#pragma once
// The tool server of one MCP session: its initialize answer (instance key
// and instructions, only the tools capability) and its tools list, each
// description headed by the instance key so a client can tell connectors
// apart.

#include <string>
#include <vector>

#include "dispatch/connected_tools.hpp"
#include "mcp/server_handler.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/tool_record.hpp"
#include "tool_table/tool_router.hpp"

namespace kavro::tool_table {

class ToolServer : public mcp::ServerHandler {
 public:
  // `label`: the connection's module label; `router`: the tools the
  // session offers.
  ToolServer(std::string label, std::string operating_revision, ToolRouter router);

  [[nodiscard]] nlohmann::json server_info(const mcp::CallContext& ctx) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, mcp::RpcError>> list_tools(
      mcp::CallContext& ctx, const nlohmann::json& params) override;
  // The connection tools listed after the router's and called by their
  // "mcp__<connection>__<tool>" names; none until set.
  void set_connection_tools(dispatch::ConnectionToolHooks hooks) { connection_tools_ = std::move(hooks); }

  // An unknown name: -32602 "tool not found", and nothing runs.
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, mcp::RpcError>> call_tool(
      mcp::CallContext& ctx, const std::string& name, const std::optional<nlohmann::json>& arguments) override;

 private:
  std::string label_;
  std::string key_;
  std::string operating_revision_;
  ToolRouter router_;
  dispatch::ConnectionToolHooks connection_tools_;
};

}  // namespace kavro::tool_table
