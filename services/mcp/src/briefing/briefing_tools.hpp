#pragma once
// The audited handlers of the caller's briefing tools, as the in-process road
// starts them.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "audit/in_process_route.hpp"
#include "briefing/current_user.hpp"

namespace kavro::briefing {

inline constexpr std::string_view kCurrentUserTool = "current_user";

// The identity the caller's access token claims.
[[nodiscard]] CallerIdentity caller_identity(const tool_kit::CallerState& caller);

// current_user in the caller's default module.
[[nodiscard]] audit::BoxedCall current_user_call(tool_kit::ServiceContext context);

// The in-process routes of the briefing tools.
void register_briefing_tools(audit::InProcessTools& table);

}  // namespace kavro::briefing
