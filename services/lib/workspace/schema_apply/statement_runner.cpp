/*
 * Sends statement text to the database and turns the JSON answer into a list of results or a
 * single error. The awaitable functions are layered: one hands the parsed answer to the judge, the
 * other takes the last entry of the list that comes back. The judge reads the whole answer before
 * it decides, so its error covers every failed statement, and results gathered beside a failure
 * are dropped.
 */
#include "schema_apply/statement_runner.hpp"

#include "db/schema.hpp"
#include "json/writer.hpp"
#include "schema_apply/refusal.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

std::string_view statement_failure_category(const json::Value& element) {
  const json::Value* kind = element.is_object() ? element.find("kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return "database_statement_failed";
  const auto& k = kind->as_string();
  if (k == "Parse") return "parse_error";
  if (k == "Thrown") return "assertion_failed";
  if (k == "NotFound") return "object_not_found";
  if (k == "Permission") return "permission_denied";
  return "database_statement_failed";
}

std::expected<std::vector<json::Value>, LibError> judge_statement_answer(const json::Value& answer) {
  if (!answer.is_array()) return std::unexpected(schema_refused("invalid statement response"));
  std::string failures;
  json::CompactWriter w(failures);
  w.begin_array();
  bool failed = false;
  std::vector<json::Value> results;
  std::uint64_t number = 0;
  for (const auto& element : answer.items()) {
    // Numbers start at 1 and count successes too: when the second of three statements fails with
    // kind Parse, the error ends in [{"category":"parse_error","statement":2}].
    ++number;
    const json::Value* status = element.is_object() ? element.find("status") : nullptr;
    // Anything but an object with the string status OK counts as a failure, so element is known to
    // be an object where result is looked up below.
    if (status == nullptr || !status->is_string() || status->as_string() != "OK") {
      failed = true;
      w.begin_object();
      w.key("category");
      w.string(statement_failure_category(element));
      w.key("statement");
      w.u64(number);
      w.end_object();
      continue;
    }
    const json::Value* result = element.find("result");
    // A null fills the place of a missing result, so index i of the list stays statement i + 1.
    results.push_back(result != nullptr ? *result : json::Value());
  }
  w.end_array();
  if (failed) return std::unexpected(LibError::db("schema_migration: statement failure: " + failures));
  return results;
}

asio::awaitable<std::expected<std::vector<json::Value>, LibError>> run_migration_statements(const db::DbClient& client,
                                                                                            std::string_view text) {
  auto answer = co_await db::run_schema_probe_sql(client, text);
  if (!answer) co_return std::unexpected(schema_refused("selected database transport failed"));
  co_return judge_statement_answer(*answer);
}

asio::awaitable<std::expected<json::Value, LibError>> query_last_result(const db::DbClient& client,
                                                                        std::string_view text) {
  auto results = co_await run_migration_statements(client, text);
  if (!results) co_return std::unexpected(results.error());
  // An empty array passes the judge without a failure, so this check must come before back().
  if (results->empty()) co_return std::unexpected(schema_refused("missing statement result"));
  co_return std::move(results->back());
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace kavro::schema_apply
