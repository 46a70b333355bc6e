// The pure helpers of audit rows and tool outcomes: error categories, record
// ids in statement results, the audit origin, and the rewrite of failures that
// show an unreachable database.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "audit/database_explanation.hpp"
#include "json/reader.hpp"

namespace kavro::audit {
namespace {

TEST(AuditRows, ErrorCategories) {
  const std::pair<const char*, const char*> cases[] = {
      {"use_tool: argument_contract_refused: x", "validation"},
      {"use_tool: invalid_function_arguments: permission", "validation"},
      {"use_tool: function_missing: fn::x", "db"},
      {"use_tool: function_execution_failed: boom", "db"},
      {"use_tool: result_encoding_failed: file", "internal"},
      {"module admission failed for this request", "auth"},
      {"module admission failed for this request: this account may not use the database until "
       "2026-12-30T12:00:00.000Z, because a request it sent ended the database front when it ran.",
       "auth"},
      {"module admission failed for this request: the database's disk is full: 3.1 MiB free, 50.0 MiB kept free", "db"},
      {"IAM error: RoleDenied", "auth"},
      {"Permission denied on the file", "auth"},
      {"OAuth refused", "auth"},
      {"cannot parse the author field", "validation"},
      {"SurrealDB query error: x", "db"},
      {"Transaction conflict: retry", "db"},
      {"session expired", "internal"},
      {"introspection session", "internal"},
      {"i/o failure: audio", "io"},
      {"stat failed for x", "io"},
      {"Spawn of the child", "io"},
      {"value is REQUIRED", "validation"},
      {"something odd", "internal"},
      {"", "internal"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(audit_error_category(text), want) << text;
}

TEST(AuditRows, RecordIdsInStatementResults) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("mcp_audit:x1")", "mcp_audit:x1"},
      {R"("NONE")", std::nullopt},
      {R"("null")", std::nullopt},
      {R"("")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(5)", std::nullopt},
      {R"([null,"",["mcp_audit:a"],"mcp_audit:b"])", "mcp_audit:a"},
      {R"({"tb":"mcp_audit","id":{"String":"x1"}})", "mcp_audit:⟨x1⟩"},
      {R"({"tb":"mcp_audit","id":{"String":"1-x"}})", "mcp_audit:⟨1-x⟩"},
      // A string id renders on its own before the table is considered.
      {R"({"tb":"mcp_audit","id":"x1"})", "x1"},
      {R"({"id":"mcp_audit:x1"})", "mcp_audit:x1"},
      {R"({"id":{"id":"mcp_audit:x2"}})", "mcp_audit:x2"},
      {R"({"tb":5,"id":{"String":"x1"}})", std::nullopt},
      {R"({"tb":"mcp_audit","id":{"Number":1}})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto value = json::read(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(record_id_json_text(*value), want) << text;
  }
}

TEST(AuditRows, OriginIsAddedOrWrapsTheInputs) {
  using njson = nlohmann::json;
  EXPECT_EQ(with_audit_origin(njson{{"a", 1}}, std::nullopt), (njson{{"a", 1}}));
  EXPECT_EQ(with_audit_origin(njson{{"a", 1}, {"_kavro_origin", "old"}}, "bot:x"),
            (njson{{"a", 1}, {"_kavro_origin", "bot:x"}}));
  for (const auto& inputs : {njson::array({1, 2}), njson("s"), njson(3), njson(true), njson(nullptr)}) {
    EXPECT_EQ(with_audit_origin(inputs, "bot:x"), (njson{{"_kavro_origin", "bot:x"}, {"value", inputs}})) << inputs;
  }
}

constexpr std::string_view kRefused = "The database TCP listener refused the MCP request after short safe retries.";
constexpr std::string_view kTimedOut = "The database request timed out before a usable response.";
constexpr std::string_view kEndpoint = "The database endpoint reported a temporary unavailable response.";
constexpr std::string_view kDropped = "The database connection dropped before the tool could complete.";

TEST(DatabaseExplanation, Table) {
  struct Case {
    std::string text;
    std::string_view reason;  // empty: unchanged
    bool auth_flag = false;
  };
  const Case cases[] = {
      {"error sending request for url (http://127.0.0.1:8000/rpc): error trying to connect: tcp connect error: "
       "Connection refused (os error 111)",
       kRefused},
      {"SurrealDB: connection reset; timed out", kTimedOut},
      {"SURREALDB answered 504 Gateway Timeout", kTimedOut},
      {"surrealdb answered 503 Service Unavailable", kEndpoint},
      {"surrealdb: resource temporarily unavailable", kEndpoint},
      {"POST /sql: connection reset by peer", kDropped},
      {"ws://localhost:8000 dns error", kDropped},
      {"connection reset by peer", ""},
      {"surrealdb timeout: Permission denied", ""},
      {"surrealdb timeout: RoleDenied", ""},
      {"surrealdb connection closed: invalid token", ""},
      {"surrealdb http 401: There was a problem with authentication", "", true},
      {"surrealdb is fine", ""},
      // A statement's own TIMEOUT, as the engine answers it.
      {"SurrealDB query error: \"The query was not executed because it exceeded the timeout: 20ms\"", ""},
      // The database answered: what a statement threw or a query echoed is its text, whatever it says.
      {"database: SurrealDB query error: \"An error occurred: connection timed out\"", ""},
      {"database: SurrealDB RPC query error: {\"message\":\"error sending request for url (http://127.0.0.1/rpc): "
       "timed out\"}",
       ""},
      {"database: SurrealDB HTTP 400 Bad Request: Parse error: TIMEOUT banana", ""},
      {"database: SurrealDB HTTP 500 Internal Server Error: connection reset at /rpc", ""},
      // Still the transport's own words when they come before the database's.
      {"http: error sending request for url (http://127.0.0.1:8000/rpc): request timed out", kTimedOut},
      {"", ""},
  };
  for (const auto& c : cases) {
    McpRequestScope scope;
    const auto got = explain_database_error(std::unexpected(c.text), &scope);
    ASSERT_FALSE(got) << c.text;
    if (c.reason.empty()) {
      EXPECT_EQ(got.error().text, c.text);
    } else {
      EXPECT_EQ(got.error().text, std::string(kUnreachablePrefix) + std::string(c.reason)) << c.text;
    }
    EXPECT_EQ(scope.database_auth_failed, c.auth_flag) << c.text;
    // Outside an MCP request the text is treated alike and nothing is marked.
    const auto outside = explain_database_error(std::unexpected(c.text), nullptr);
    ASSERT_FALSE(outside) << c.text;
    EXPECT_EQ(outside.error().text, got.error().text) << c.text;
  }
  EXPECT_EQ(kUnreachablePrefix, "SurrealDB unreachable \u2014 service may be restarting; retry shortly. ");
  McpRequestScope scope;
  const auto success = explain_database_error(std::string("surrealdb connection refused"), &scope);
  EXPECT_EQ(success, std::string("surrealdb connection refused"));
  EXPECT_FALSE(scope.database_auth_failed);
}

}  // namespace
}  // namespace kavro::audit
