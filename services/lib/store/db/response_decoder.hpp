#pragma once
// Turns a query answer into the results of the caller's statements, or one
// LibError: the /rpc and /sql answer forms, the per-statement check, write
// conflicts told apart from other failures, and the real cause looked up
// when a transaction failed. Pure functions.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// The result of one statement as the server reports it. A missing `result`
// (the server's NONE) reads as null.
struct SqlStatement {
  std::string status;
  json::Value result;
  std::optional<std::string> kind;
  std::optional<json::Value> details;
};

// The JSON value of one statement's `result`.
using QueryStatementResult = json::Value;

// LibError::Db "SurrealDB HTTP {status}: {body}" outside 2xx; LibError::Json
// for a body of the wrong shape; LibError::Db "SurrealDB RPC query error:
// {error}" or "SurrealDB RPC query response had no result: {body}"; then
// check_statements.
[[nodiscard]] std::expected<std::vector<SqlStatement>, error::LibError> decode_rpc_statements(
    unsigned status, std::string_view body, std::size_t statement_offset);
[[nodiscard]] std::expected<std::vector<SqlStatement>, error::LibError> decode_sql_statements(
    unsigned status, std::string body, std::size_t statement_offset);

// Every statement must have succeeded and the caller's first statement must
// exist. LibError::TransactionConflict for a write conflict of a single
// caller statement; LibError::Db "SurrealDB query error: ..." otherwise,
// with the cause of a failed transaction when a later statement gives one.
[[nodiscard]] std::expected<std::vector<SqlStatement>, error::LibError> check_statements(
    std::vector<SqlStatement> statements, std::size_t statement_offset);

// A string result's content, else the compact JSON of the result.
[[nodiscard]] std::string statement_error_text(const SqlStatement& statement);

// The server's texts for a statement that failed only because its
// transaction did.
[[nodiscard]] bool is_transaction_failure_text(std::string_view text);

[[nodiscard]] std::expected<QueryStatementResult, error::LibError> take_statement_result(QueryAnswer answer,
                                                                                         std::size_t statement_offset);
[[nodiscard]] std::expected<std::vector<QueryStatementResult>, error::LibError> take_statement_results(
    QueryAnswer answer, std::size_t statement_offset);

// True for texts about a table or record that does not exist.
[[nodiscard]] bool is_missing_table_error(std::string_view text);

}  // namespace kavro::db
