/*
 * Answers the server information and tool list requests from records fixed at construction, and
 * words the two kinds of argument error. The records are sorted once in the constructor, so each
 * listing has the same order.
 */
#include "tools/tool_server.hpp"

#include <algorithm>

#include "tools/server_instructions.hpp"

namespace kavro::tools {

namespace asio = boost::asio;
using nlohmann::json;

ToolServer::ToolServer(std::string label, std::string operating_revision, std::vector<ToolRecord> records)
    : label_(std::move(label)),
      key_(sanitize_instance_key(label_)),
      operating_revision_(std::move(operating_revision)),
      records_(std::move(records)) {
  std::sort(records_.begin(), records_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

json ToolServer::server_info(const mcp::CallContext&) { return tools::server_info(label_, operating_revision_); }

asio::awaitable<std::expected<json, mcp::RpcError>> ToolServer::list_tools(mcp::CallContext&, const json&) {
  json tools = json::array();
  for (const auto& r : records_) {
    auto t = to_json(r);
    // With the key demo, a description "Reads a file" becomes "[demo] Reads a file", and a missing
    // one becomes "[demo]".
    t["description"] = r.description ? "[" + key_ + "] " + std::string(*r.description) : "[" + key_ + "]";
    tools.push_back(std::move(t));
  }
  co_return json{{"tools", std::move(tools)}};
}

mcp::RpcError arguments_error(std::string_view reason) {
  return mcp::RpcError{mcp::kInvalidParams, "failed to deserialize parameters: " + std::string(reason), {}};
}

std::string in_process_arguments_error(std::string_view tool, std::string_view reason) {
  return std::string(tool) + ": invalid arguments: " + std::string(reason);
}

}  // namespace kavro::tools
