#pragma once
// use_tool's road to the tools a module declares: the mapping from a
// declared handler to a built-in tool, the table-driven in-process call of a
// built-in tool, the call of a declared database function, and the
// dispatcher that runs a declared tool in the module use_tool admitted.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "dispatch/module_declarations.hpp"
#include "request/request_session.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::dispatch {

// The built-in tool a handler names ("builtin_" and the tool's name, exactly),
// or nothing. query, use_tool and find_tools are never named this way;
// web_app_packages and build_web_app are, though they are not MCP tools.
[[nodiscard]] std::optional<std::string_view> builtin_tool_name(std::string_view handler);

// Runs one built-in tool from an arguments object: parsed into its record
// ("<name>: invalid arguments: <reason>", nothing run), then its audited
// handler to the end, which admits the caller to args.module and writes the
// tool's own mcp_audit row. A name without an in-process route, and use_tool,
// give "module admission failed for this request".
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> call_builtin_in_process(
    std::string_view name, nlohmann::json args, const tool_kit::ServiceContext& context);

// True when `tool` is a built-in tool with an in-process route, other than
// the three session tools.
[[nodiscard]] bool reachable_builtin(std::string_view tool);

// A declared tool whose handler is a database function: resolved afresh,
// its arguments checked against the declared input schema, then
// "RETURN fn::<handler>($args);" in the session; the value as compact JSON
// text. Failures: the resolution's text, the argument contract refusal,
// "module admission failed for this request" for a handler that is not a
// lower-snake name, the function error translation, "use_tool:
// result_encoding_failed: the custom function result could not be encoded".
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> call_declared_function(std::string tool, nlohmann::json args,
                                                                               request::RequestSession& session);

// The work of one use_tool call in the admitted session: the tool the
// session's module (or one of its packs) declares under that name. A handler
// naming a built-in tool runs it in process with args.module set to the
// session's module (sharing the admitted session); current_user describes
// the caller in the use_tool session itself (no row of its own); any other
// handler is a database function. Refusals of the resolution pass unchanged.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> dispatch_declared_tool(std::string tool, nlohmann::json args,
                                                                               request::RequestSession& session,
                                                                               tool_kit::ServiceContext context);

// use_tool as an MCP client's call runs it, for callers inside the service
// (a bot's model, an approved call): the name and module checked, the caller
// admitted to the module, the use_tool audit row, dispatch_declared_tool,
// the row completed and the session ended. The result or the first
// failure's text.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> run_use_tool(tool_kit::UseToolArgs call,
                                                                     tool_kit::ServiceContext context);

}  // namespace kavro::dispatch
