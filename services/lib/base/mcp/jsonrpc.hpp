#pragma once
// JSON-RPC 2.0 framing for MCP: reading one message or a batch from a POST
// body, and writing results, errors and notifications. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "mcp/rpc_error.hpp"

namespace kavro::mcp {

struct RpcMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  nlohmann::json id;      // requests and responses
  std::string method;     // requests and notifications
  nlohmann::json params;  // null when absent
  nlohmann::json result;  // responses
  std::optional<RpcError> error;
};

struct ParsedBody {
  std::vector<RpcMessage> messages;
  bool batch = false;
};

// Reads a POST body strictly (no repeated members, nothing after the
// value). kParseError for text that is not JSON; kInvalidRequest for JSON
// that is not a JSON-RPC 2.0 message or a non-empty array of them.
[[nodiscard]] std::expected<ParsedBody, RpcError> parse_body(std::string_view body);

[[nodiscard]] nlohmann::json result_message(const nlohmann::json& id, nlohmann::json result);
[[nodiscard]] nlohmann::json error_message(const nlohmann::json& id, const RpcError& error);
[[nodiscard]] nlohmann::json notification_message(std::string_view method, nlohmann::json params);
[[nodiscard]] nlohmann::json request_message(const nlohmann::json& id, std::string_view method, nlohmann::json params);

// Reads one answer to a request of ours (client side): the message must be
// a response; an error member becomes the RpcError.
[[nodiscard]] std::expected<nlohmann::json, RpcError> response_result(const RpcMessage& message);

}  // namespace kavro::mcp
