/*
 * Enters the two briefing tools in the in-process route table and supplies the handler of
 * current_user, which copies the caller's claims and leaves opening the session to
 * run_audited_call.
 */
#include "briefing/briefing_tools.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "briefing/bootstrap_session.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::briefing {

CallerIdentity caller_identity(const tool_kit::CallerState& caller) {
  return CallerIdentity{caller.local_subject, caller.email_claim, caller.admin_claim};
}

audit::BoxedCall current_user_call(tool_kit::ServiceContext context) {
  // The claims are copied when the body is built, so it needs nothing from `context` later.
  // Running it moves them out, which allows one run.
  audit::ToolBody body = [identity = caller_identity(*context.caller)](request::RequestSession& s) mutable {
    return audit::tool_result_of(describe_current_user(s, std::move(identity)));
  };
  audit::AuditedCall call{kCurrentUserTool, nlohmann::json::object(), audit::default_module(*context.caller)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void register_briefing_tools(audit::InProcessTools& table) {
  table.insert(audit::in_process_route(kCurrentUserTool, &current_user_call));
  // This tool takes arguments, so its route carries a parser beside the handler; current_user is
  // registered with its handler alone.
  table.insert(audit::in_process_route<tool_kit::BootstrapSessionArgs>(
      kBootstrapSessionTool,
      &tool_kit::parse_record<tool_kit::BootstrapSessionArgs, &tool_kit::deserialize_bootstrap_session_args>,
      &bootstrap_session_call));
}

}  // namespace kavro::briefing
