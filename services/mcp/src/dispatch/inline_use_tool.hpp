#pragma once
// use_tool run inside the service, without an MCP request of its own (a bot
// turn's model asking for a module tool): the arguments checked, the caller
// admitted to the publishing module, one mcp_audit row under the tool name
// "use_tool", the module tool run through the module-tool dispatcher, the row
// completed and the session ended.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/audit_rows.hpp"
#include "audit/database_explanation.hpp"
#include "request/request_session.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::dispatch {

inline constexpr std::string_view kUseToolModuleRequired =
    "use_tool: module_required: supply the publishing module returned by find_tools";

// Runs one module tool of the admitted module: the checked tool name, the
// trimmed publishing module, the args object ({} when absent) and the
// session. Awaited in place; it must not keep the session.
using ModuleToolDispatcher = std::function<boost::asio::awaitable<audit::ToolResult>(
    std::string tool, std::string module, nlohmann::json args, request::RequestSession& session)>;

// The audit inputs {"args", "module", "tool"} as given (untrimmed; module
// null when absent); for the exact name "module_secrets" a member "value" of args
// becomes "[REDACTED]".
[[nodiscard]] nlohmann::json use_tool_audit_inputs(const tool_kit::UseToolArgs& call, std::string_view checked_tool);

// The result text, or the failure text of the first step that failed: the
// name check, "use_tool: module_required: supply the publishing module
// returned by find_tools", "use_tool: conflicting_module: args.module must
// equal the outer module, or be omitted", admission, the row's opening or
// completion, the module tool, the session's end. The last two pass through
// explain_database_error with the context's request scope.
//
// With `handoff`, the use_tool row is not opened before the dispatch: it is
// left in handoff->row while the dispatch runs, and the dispatcher must put
// it in the ServiceContext of a built-in that shares the session (which
// opens and completes it with its own row, JoinedRow) or open it alone
// (open_alone) before any other work. Whatever is left unopened opens
// after the dispatch, before the row is completed.
//
// `ahead` are reads the dispatched tool's body asks first (reads only: an
// answer no step takes is dropped); they go with the admission's attestation
// after the declaration's lookup, so the body's first request is not sent.
struct RowHandoff {
  audit::JoinedRow* row = nullptr;
};
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> run_use_tool_inline(tool_kit::UseToolArgs call,
                                                                            const tool_kit::ServiceContext& context,
                                                                            const ModuleToolDispatcher& dispatch,
                                                                            RowHandoff* handoff = nullptr,
                                                                            request::CompanionReads ahead = {});

}  // namespace kavro::dispatch
