// The database front's refusal for want of space, as each caller meets it:
// found in the error the database layer makes of the front's answers (HTTP
// 507 on /sql, an RPC error on /rpc), whatever wraps it on the way, and
// named in the refusal of a tool call's admission and of a module binding,
// with the space there is. The answers are the front's own words
// (tools/surreal/test/storage/disk_full.test.mjs pins them on a full disk).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/answer_watch.hpp"
#include "db/full_disk.hpp"
#include "db/response_decoder.hpp"
#include "db/transport.hpp"
#include "module/module_substrate_error.hpp"
#include "oauth/module_binding.hpp"
#include "session/tool_call_admission.hpp"

namespace kavro::db {
namespace {

namespace s = module::substrate;

constexpr std::string_view kRefusal = "the database's disk is full: 17.1 MiB free, 50.0 MiB kept free";

std::string over_sql() {
  const auto body =
      nlohmann::json{{"code", 507}, {"details", "Insufficient storage"}, {"information", kRefusal}}.dump();
  auto decoded = decode_sql_statements(507, body, 0);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? std::string() : decoded.error().text();
}

std::string over_rpc() {
  const auto body =
      nlohmann::json{{"id", 1}, {"error", {{"code", -32000}, {"kind", "Internal"}, {"message", kRefusal}}}}.dump();
  auto decoded = decode_rpc_statements(200, body, 0);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? std::string() : decoded.error().text();
}

TEST(FullDisk, TheFrontsRefusalIsFoundWhereverItWasWrapped) {
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"HTTP 507", over_sql(), std::string(kRefusal)},
      {"RPC error", over_rpc(), std::string(kRefusal)},
      {"a grant", s::TargetSessionGrantFailed{over_sql()}.text, std::string(kRefusal)},
      {"an attestation, logged", "module session attestation failed: " + over_rpc(), std::string(kRefusal)},
      {"the words alone", "the database's disk is full", std::string("the database's disk is full")},
      {"another HTTP error", "database: SurrealDB HTTP 503 Service Unavailable: down", std::nullopt},
      {"the disk of a file write", "create_file: write adjacent temporary file: No space left on device (os error 28)",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(full_disk_refusal(c.text), c.refusal) << c.name << ": " << c.text;
}

// A caller's admission whose checks never reached the database, or got no
// answer from it, says the database is away, as a full disk says it is
// full: the caller is to wait, not to think itself refused. A database
// that answered (even 503) refused the checks, which stays the one opaque
// refusal.
TEST(FullDisk, AnAdmissionTheDatabaseNeverAnsweredSaysItIsAway) {
  const std::string away = "module admission failed for this request: " + std::string(session::kAdmissionUnreachedText);
  const auto refused_connection =
      database_transport_failure(http::HttpError{http::HttpErrc::kConnect, "error trying to connect: refused"},
                                 "http://127.0.0.1:1/sql")
          .text();
  const auto unanswered =
      database_transport_failure(http::HttpError{http::HttpErrc::kTimeout, std::string(kDatabaseUnanswered)},
                                 "http://127.0.0.1:1/rpc")
          .text();
  const struct {
    std::string name;
    module::ModuleSubstrateError error;
    std::string want;
  } cases[] = {
      {"a refused connection", s::RegistryReadFailed{"module registry read failed: " + refused_connection}, away},
      {"no answer", s::TargetSessionGrantFailed{unanswered}, away},
      {"an answered 503", s::TargetSessionGrantFailed{"database: SurrealDB HTTP 503 Service Unavailable"},
       "module admission failed for this request"},
      {"a full disk", s::TargetSessionGrantFailed{over_sql()},
       "module admission failed for this request: " + std::string(kRefusal)},
  };
  for (const auto& c : cases) EXPECT_EQ(session::admission_refusal(c.error), c.want) << c.name;
}

TEST(FullDisk, AnAdmissionAndABindingRefusedForWantOfSpaceSaySo) {
  const module::ModuleSubstrateError full = s::TargetSessionGrantFailed{over_sql()};
  const module::ModuleSubstrateError down =
      s::TargetSessionGrantFailed{"database: SurrealDB HTTP 503 Service Unavailable"};
  EXPECT_EQ(session::admission_refusal(full), "module admission failed for this request: " + std::string(kRefusal));
  EXPECT_EQ(session::admission_refusal(down), "module admission failed for this request");

  const auto refused = oauth::module_binding_failure_response(full, "user:someone");
  EXPECT_EQ(refused.status, 503);
  const auto body = nlohmann::json::parse(refused.body);
  EXPECT_EQ(body["error"], "module_binding_failed");
  EXPECT_EQ(body["error_description"], "MCP module binding failed for this request: " + std::string(kRefusal) + ".");
  const auto other = nlohmann::json::parse(oauth::module_binding_failure_response(down, "user:someone").body);
  EXPECT_EQ(other["error_description"], "MCP module binding failed for this request.");
}

}  // namespace
}  // namespace kavro::db
