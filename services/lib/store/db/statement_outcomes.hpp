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

// A leading group of statements (a transaction, say) and statements after it
// that stand apart: the group judged as query_statement judges its text sent
// alone (the group's first caller statement's result), each later one alone.
struct GroupThenEach {
  StatementOutcome group;
  std::vector<StatementOutcome> each;
};

// The last `each_count` caller statements judged alone, every one before
// them as one group. Fails as a whole as take_each_statement_result does, or
// when the group would be empty.
[[nodiscard]] std::expected<GroupThenEach, error::LibError> take_group_then_each(QueryAnswer answer,
                                                                                 std::size_t statement_offset,
                                                                                 std::size_t each_count);

// Runs the query; take_group_then_each of the answer.
[[nodiscard]] boost::asio::awaitable<std::expected<GroupThenEach, error::LibError>> query_group_then_each(
    QueryBindings query, std::size_t each_count);

// Runs the query like query_statement; take_each_statement_result of the answer.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<StatementOutcome>, error::LibError>> query_each(
    QueryBindings query);

}  // namespace kavro::db
