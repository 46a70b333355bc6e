#include "tool_kit/pack_audience.hpp"

namespace kavro::tool_kit {

boost::asio::awaitable<std::expected<bool, session::AdmissionError>> caller_is_admin_or_system(
    const request::RequestSession& session) {
  if (session.opened_by_service()) co_return true;
  const bool was_uncertain = session.is_uncertain();
  auto answer = co_await request::request_query(session, std::string(kAdministratorStatement));
  if (!answer) {
    if (!was_uncertain) session.uncertain->store(false);
    co_return std::unexpected(
        session::AdmissionError{session::AdmissionErrc::kRefused, std::string(session::kAdmissionFailedText)});
  }
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace kavro::tool_kit
