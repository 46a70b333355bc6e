/*
 * Admits a reply's caller afresh and compares identities before handing out the session, so the
 * work runs only under an identity equal to the recorded one.
 */
#include "tools/agent_in_process.hpp"

#include "audit/tool_admission.hpp"

namespace kavro::tools {

AdmitCaller tool_call_admission() {
  return [](const ServiceContext& context, std::string_view module) { return audit::admit_for_tool(context, module); };
}

boost::asio::awaitable<std::expected<session::RequestSession, std::string>> readmit_reply_caller(
    const ServiceContext& context, const session::RequestSession& recorded, const AdmitCaller& admit) {
  auto fresh = co_await admit(context, recorded.ns);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // The mismatched session is already open, so it is finished before the error returns; the
  // outcome of finishing it is dropped.
  if (!session::same_identity(*fresh, recorded)) {
    (void)session::finish_request_session(std::move(*fresh));
    co_return std::unexpected(std::string(session::kNotReadmitted));
  }
  co_return std::move(*fresh);
}

}  // namespace kavro::tools
