/*
 * Puts a fixed lead-in before the given reason: a tools/call failure carries the invalid-params
 * code, an in-process one names its tool.
 */
#include "tool_kit/arguments_error.hpp"

namespace kavro::tool_kit {

mcp::RpcError arguments_error(std::string_view reason) {
  return mcp::RpcError{mcp::kInvalidParams, "failed to deserialize parameters: " + std::string(reason), {}};
}

std::string in_process_arguments_error(std::string_view tool, std::string_view reason) {
  return std::string(tool) + ": invalid arguments: " + std::string(reason);
}

}  // namespace kavro::tool_kit
