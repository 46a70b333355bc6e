#pragma once
// The module_secrets tool: an administrator keeps the module's custom
// secrets (module_env rows of group none). A value goes in and never comes
// out: results list only its length, the audit row shows "[REDACTED]", and
// the value travels to the database only as a binding.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/module_admin_args.hpp"

namespace kavro::module_tools {

inline constexpr std::string_view kModuleSecretsTool = "module_secrets";

// The administrator condition, the same that guards the module_env table.
inline constexpr std::string_view kModuleAdminCondition =
    "$auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true";

// Set, list or delete in the caller's admitted session of the target module.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> module_secrets_body(tool_kit::ModuleSecretsArgs args,
                                                                            request::RequestSession& session);

// The row's inputs: every member, absent ones null (the audited call then
// replaces a given value by "[REDACTED]").
[[nodiscard]] nlohmann::json module_secrets_inputs(const tool_kit::ModuleSecretsArgs& args);

void insert_module_secrets_route(audit::InProcessTools& tools);

}  // namespace kavro::module_tools
