#pragma once
// A JSON-RPC error as MCP answers it: code, message, optional data.

#include <string>

namespace kavro::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
  int code = kInternalError;
  std::string message;
  // JSON text of the error's data member; empty when absent.
  std::string data_json;
};

}  // namespace kavro::mcp
