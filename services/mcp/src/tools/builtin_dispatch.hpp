#pragma once
// use_tool's road to the built-in tools: the mapping from a handler text to
// a built-in tool, the table-driven in-process call of a built-in tool, and
// the dispatcher that runs a tool by name in the module use_tool admitted.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audit/database_explanation.hpp"
#include "session/request_session.hpp"
#include "tools/service_context.hpp"

namespace kavro::tools {

inline constexpr std::string_view kToolUnavailableText =
    "use_tool: tool_unavailable: no callable tool file with that name in this admitted module; use find_tools for "
    "the current tools";

// The built-in tool a handler names ("builtin_" and the tool's name, exactly),
// or nothing. query, use_tool and find_tools are never named this way;
// web_app_packages and build_web_app are, though they are not MCP tools.
[[nodiscard]] std::optional<std::string_view> builtin_tool_name(std::string_view handler);

// Runs one built-in tool from an arguments object: parsed into its record
// ("<name>: invalid arguments: <reason>", nothing run), then its audited
// handler to the end, which admits the caller to args.module and writes the
// tool's own mcp_audit row. A name without an in-process route, and use_tool,
// give "module admission failed for this request".
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> call_builtin_in_process(std::string_view name,
                                                                               nlohmann::json args,
                                                                               const ServiceContext& context);

// True when `tool` runs through dispatch_builtin_tool: a built-in tool with an
// in-process route, other than the three session tools.
[[nodiscard]] bool reachable_builtin(std::string_view tool);

// The work of one use_tool call in the admitted session: a tool reachable by
// its built-in name runs in process, its args.module set to the session's
// module so it works where use_tool admitted the caller; current_user
// describes the caller in the use_tool session itself (no row of its own).
// Any other name: kToolUnavailableText.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> dispatch_builtin_tool(std::string tool, nlohmann::json args,
                                                                             session::RequestSession& session,
                                                                             ServiceContext context);

}  // namespace kavro::tools
