#pragma once
// Whether a tool call's caller would be admitted to a module, asked before
// the catalogue reads that module: the decision of tool-call admission
// without its effects (no account, grant, session, log event or retry).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"
#include "session/tool_call_admission.hpp"

namespace kavro::session {

// Bindings `user` (record token), `subject` (the origin link the account
// would carry), `incarnation` (the target's). Reads only.
extern const std::string_view kSameIdProbeScript;

// Nothing when admissible; otherwise the text admission would show.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> preview_admission(const ToolCallContext& context,
                                                                                   std::string_view requested_module);

// Whether a same-ID account of `user` for the origin `subject` could be used
// or created in the target, without creating it. `target` is the service's
// own client of the target database. InactivePrincipal for a bearer-only
// client or a user text that is not "user:<token>" (nothing sent);
// StaleSameIdTargetPrincipal, DescendantSignInRequired or
// TargetPrincipalLookupFailed as provisioning classifies them;
// TargetPrincipalLookupFailed "same-ID target probe returned {json}" for any
// other answer.
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> probe_target_principal(
    const db::DbClient& target, std::string_view user, std::string_view subject, const module::ModuleRef& identity);

// The display of DescendantAccountLeftBehind; kAdmissionFailedText for any
// other error, which is dropped.
[[nodiscard]] std::string public_admission_error(module::ModuleSubstrateError error);

}  // namespace kavro::session
