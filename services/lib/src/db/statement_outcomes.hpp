#pragma once
// One request for statements that stand apart (no transaction spans them):
// each statement's outcome on its own, so a caller that sends several in one
// round trip keeps each one's own error handling.

#include <cstddef>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/query.hpp"
#include "db/response_decoder.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

// One statement's outcome, judged as if it had run alone (check_statements
// of that statement): its result, LibError::TransactionConflict for a write
// conflict, LibError::Db "SurrealDB query error: ..." for another failure.
using StatementOutcome = std::expected<QueryStatementResult, error::LibError>;

// Every caller statement's outcome. Fails as a whole only for the answer's
// status or shape, a failed binding statement, or no caller statement.
[[nodiscard]] std::expected<std::vector<StatementOutcome>, error::LibError> take_each_statement_result(
    QueryAnswer answer, std::size_t statement_offset);

// Runs the query like query_statement; take_each_statement_result of the answer.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<StatementOutcome>, error::LibError>> query_each(
    QueryBindings query);

}  // namespace kavro::db
