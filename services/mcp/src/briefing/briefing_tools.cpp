#include "briefing/briefing_tools.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "briefing/bootstrap_session.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::briefing {

CallerIdentity caller_identity(const tools::CallerState& caller) {
  return CallerIdentity{caller.local_subject, caller.email_claim, caller.admin_claim};
}

tools::BoxedCall current_user_call(tools::ServiceContext context) {
  audit::ToolBody body = [identity = caller_identity(*context.caller)](session::RequestSession& s) mutable {
    return describe_current_user(s, std::move(identity));
  };
  audit::AuditedCall call{kCurrentUserTool, nlohmann::json::object(), audit::default_module(*context.caller)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void register_briefing_tools(tools::InProcessTools& table) {
  table.insert(tools::in_process_route(kCurrentUserTool, &current_user_call));
  table.insert(tools::in_process_route<tools::BootstrapSessionArgs>(
      kBootstrapSessionTool,
      &tools::parse_record<tools::BootstrapSessionArgs, &tools::deserialize_bootstrap_session_args>,
      &bootstrap_session_call));
}

}  // namespace kavro::briefing
