#pragma once
// A tool failure that only shows the database's transport breaking down
// (refused, reset, timed out, a gateway status) reaches the client as one
// fixed explanation asking it to retry; the audit row keeps the original. A
// statement that ran past its own TIMEOUT keeps the engine's text.

#include <atomic>
#include <string_view>

#include "audit/tool_error.hpp"

namespace kavro::audit {

inline constexpr std::string_view kUnreachablePrefix =
    "SurrealDB unreachable \xE2\x80\x94 service may be restarting; retry shortly. ";

// The running MCP HTTP request, as far as a tool's outcome concerns it: the
// MCP endpoint sets one on each request and answers with the bearer
// challenge when a tool raised the flag. Work that runs outside such a
// request (bot turns, background tasks) passes none.
struct McpRequestScope {
  std::atomic<bool> database_auth_failed = false;
};

// Success unchanged; a failure unchanged or rewritten to the explanation
// (its kind kept). A database authentication failure marks `scope` (when
// given) and stays as it is.
[[nodiscard]] ToolResult explain_database_error(ToolResult result, McpRequestScope* scope);

}  // namespace kavro::audit
