#pragma once
// Running migration SurrealQL on a module database as the system authority:
// every failed statement becomes one error that names statement numbers and
// categories only (the database's own messages may quote data, so they stay
// out), and the text helper that places names into statements as literals.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

// The category of a failed statement from its "kind": "parse_error",
// "assertion_failed", "object_not_found", "permission_denied", else
// "database_statement_failed".
[[nodiscard]] std::string_view statement_failure_category(const json::Value& element);

// Judges a parsed /sql answer: the "result" of every statement (null where
// missing), the refusal "invalid statement response" for a non-array, or Db
// "schema_migration: statement failure: [{"category":…,"statement":n},…]".
[[nodiscard]] std::expected<std::vector<json::Value>, error::LibError> judge_statement_answer(
    const json::Value& answer);

// One unbound /sql request. Transport failures of any kind become the
// refusal "selected database transport failed".
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<json::Value>, error::LibError>> run_migration_statements(
    const db::DbClient& client, std::string_view text);

// The last statement's result; the refusal "missing statement result" when
// the answer has none.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> query_last_result(
    const db::DbClient& client, std::string_view text);

// The text as a JSON string literal (quotes included), which SurrealQL reads
// as the same string.
[[nodiscard]] std::string json_string_literal(std::string_view text);

}  // namespace kavro::schema_apply
