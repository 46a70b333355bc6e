/*
 * Sends several statements as one request under the session's uncertain flag and returns an
 * outcome for each, so a caller must look into every outcome even when the call succeeds.
 */
#include "request/request_each.hpp"

#include <utility>

namespace kavro::request {

boost::asio::awaitable<std::expected<std::vector<db::StatementOutcome>, ModuleSubstrateError>> request_query_each(
    const RequestSession& session, std::string sql, const Bindings& bindings) {
  auto prepared = prepare_request_query(session, std::move(sql));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  for (const auto& [name, value] : bindings) prepared->bindings.bind(name, value);
  // Armed before the await, so a task cancelled in flight marks the session uncertain.
  InFlightGuard guard(prepared->uncertain);
  auto outcomes = co_await db::query_each(std::move(prepared->bindings));
  if (!outcomes) {
    if (is_answered_refusal(outcomes.error()) || is_unsent(outcomes.error())) guard.complete();
    co_return std::unexpected(module::lib_error_into_substrate(outcomes.error()));
  }
  guard.complete();
  co_return std::move(*outcomes);
}

}  // namespace kavro::request
