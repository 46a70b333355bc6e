/*
 * Repeats the database's promotion call until an answer stops reporting `skipped` or the step's
 * calls are used up.
 */
#include "conversion/indexed_promotion.hpp"

#include "session/service_query.hpp"

namespace kavro::conversion {

boost::asio::awaitable<std::expected<bool, module::ModuleSubstrateError>> promote_indexed_conversions(
    session::ServiceSession& session) {
  for (int call = 0; call < kPromotionCallsPerStep; ++call) {
    std::string promote("RETURN fn::promote_indexed_conversion();");
    auto reply = co_await session::session_query(session, std::move(promote));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto* skipped = reply->is_object() ? reply->find("skipped") : nullptr;
    // An answer that is no object, or whose `skipped` is absent or not a boolean, counts as
    // finished and ends the loop.
    if (skipped == nullptr || !skipped->is_bool() || !skipped->as_bool()) co_return false;
  }
  co_return true;
}

}  // namespace kavro::conversion
