#pragma once
// Statements that stand apart sent in one request on a request session, so a
// step that needs several answers pays one round trip and keeps each
// statement's own error handling.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/statement_outcomes.hpp"
#include "request/request_session.hpp"

namespace kavro::request {

// Each statement's outcome as if it had been sent alone (db::query_each).
// Fails as a whole only when the request did: then the session is left
// uncertain as request_query leaves it; a statement the database answered
// (refused or not) leaves it as it was. Refused before sending as
// request_query refuses (an uncertain session, a USE).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<db::StatementOutcome>, ModuleSubstrateError>>
request_query_each(const RequestSession& session, std::string sql, const Bindings& bindings = {});

}  // namespace kavro::request
