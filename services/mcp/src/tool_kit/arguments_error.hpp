#pragma once
// The failures of arguments that do not read: the invalid-params error of a
// tools/call, and the failure text of an in-process call.

#include <string>
#include <string_view>

#include "mcp/rpc_error.hpp"

namespace kavro::tool_kit {

// The invalid-params error of a tools/call whose arguments do not read.
[[nodiscard]] mcp::RpcError arguments_error(std::string_view reason);
// The failure text of an in-process call whose arguments do not read.
[[nodiscard]] std::string in_process_arguments_error(std::string_view tool, std::string_view reason);

}  // namespace kavro::tool_kit
