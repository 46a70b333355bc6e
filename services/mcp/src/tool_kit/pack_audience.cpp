#include "tool_kit/pack_audience.hpp"

namespace kavro::tool_kit {

boost::asio::awaitable<std::expected<bool, std::string>> caller_is_admin_or_system(
    const request::RequestSession& session) {
  if (session.opened_by_service()) co_return true;
  auto answer = co_await request::request_query(session, std::string(kAdministratorStatement));
  if (!answer) co_return std::unexpected(std::string("module admission failed for this request"));
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace kavro::tool_kit
