#pragma once
// The entry briefing of a module: the caller as the module sees them, the
// module's and the caller's READMEs and Cortex cards, the Cortex cards of the
// packs, and the operating discipline, as one YAML document. Reads only.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::briefing {

inline constexpr std::string_view kBootstrapSessionTool = "bootstrap_session";

// The statement that finds the one live bot whose agent user the caller is.
// The bot table marks an archived bot with its `archived` flag.
inline constexpr std::string_view kAgentBotKeys =
    "RETURN IF $auth.kind = 'agent' { (SELECT VALUE key FROM bot WHERE db_user = $auth.id AND archived != true) } "
    "ELSE { [] };";

[[nodiscard]] boost::asio::awaitable<audit::ToolResult> bootstrap_session_body(tool_kit::BootstrapSessionArgs args,
                                                                               request::RequestSession& session);

[[nodiscard]] audit::BoxedCall bootstrap_session_call(tool_kit::ServiceContext context,
                                                      tool_kit::BootstrapSessionArgs args);

}  // namespace kavro::briefing
