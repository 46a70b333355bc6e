#pragma once
// The MCP door of the AI settings operation: `ai_integration` on the audited
// road (admission to the named module, its mcp_audit row with the credential
// masked, the body, completion), its in-process route and its tool route.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "config/env_config.hpp"
#include "request/request_session.hpp"
#include "tool_kit/ai_integration_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::ai_tools {

inline constexpr std::string_view kAiIntegrationTool = "ai_integration";
inline constexpr std::string_view kAiResultUnavailable = "AI providers result unavailable";

// The audit row's inputs: every argument in byte order of its name, absent
// ones null, `secret` "[present]" whenever given (even empty), never its
// text. The row's redaction then writes an absent secret as "[redacted]".
[[nodiscard]] nlohmann::json ai_integration_audit_inputs(const tool_kit::AiIntegrationArgs& args);

// The module's system connection ("<LibError text>" when it cannot be
// opened), run_ai_integration (its message), the overview as compact JSON.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> ai_integration_body(config::EnvConfig config,
                                                                            tool_kit::AiIntegrationArgs args,
                                                                            request::RequestSession& session);

// The audited handler; also the boxing operation of the in-process road.
[[nodiscard]] audit::BoxedCall ai_integration_handler(tool_kit::ServiceContext context,
                                                      tool_kit::AiIntegrationArgs args);

// The in-process route of ai_integration.
void register_ai_integration_tool(audit::InProcessTools& table);

}  // namespace kavro::ai_tools
