// The direct /sql call against the database front.

#include <gtest/gtest.h>

#include "cli_world.hpp"
#include "config/env_config.hpp"
#include "json/reader.hpp"
#include "run_awaitable.hpp"
#include "surreal/surreal_http.hpp"

namespace kavro::cli::test {
namespace {

// Checks how a /sql call turns its endpoint into an HTTP address and how its failures are
// reported. A config built from the test database's front feeds the real calls, with the password
// left to the caller so that a wrong one can be tried. Failures are told apart by message: errors
// in statements, an HTTP status, and a connection that never came about. The endpoint mapping and
// the collecting of statement errors are also tested without a database.
config::EnvConfig front_config(const kt::TestDatabase& where, std::string pass) {
  config::EnvConfig c;
  c.surreal_endpoint = "ws" + kt::db_front().endpoint.substr(4);  // the ws:// form maps back
  c.surreal_user = kt::db_front().user;
  c.surreal_pass = std::move(pass);
  c.surreal_namespace = where.ns;
  c.surreal_database = where.db;
  return c;
}

TEST(SurrealHttp, EndpointToHttp) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ws://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"wss://127.0.0.1:8000", "https://127.0.0.1:8000"},
      {"WS://h", "WS://h"},
      {"http://h:1/", "http://h:1/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(surreal::endpoint_to_http(in), out);
}

TEST(SurrealHttp, StatementErrorsAreCollectedInOrder) {
  auto results =
      json::read(R"([{"status":"OK"},{"status":"ERR","result":"one"},{"status":"ERR"},{"status":"ERR","result":2}])");
  std::vector<std::string> found;
  // The position carries over from call to call, so each call resumes after the last error found.
  // An error whose result is absent or is not a string, such as 2, reads "unknown error".
  std::size_t position = 0;
  while (auto m = surreal::statement_error_message(results->items(), position)) found.push_back(*m);
  EXPECT_EQ(found, (std::vector<std::string>{"one", "unknown error", "unknown error"}));
}

TEST(SurrealHttp, CallsTheFrontAndFailsOnStatementsStatusAndTransport) {
  const auto where = kt::fresh_database();
  http::HttpClient client;
  const auto config = front_config(where, kt::db_front().pass);
  EXPECT_TRUE(kt::run(surreal::surreal_http_call("RETURN true;", client, config)));

  // The statement between the two throws succeeds and adds no line to the message.
  auto failed = kt::run(surreal::surreal_http_call("THROW 'one'; RETURN 1; THROW 'two';", client, config));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.message(),
            "SurrealDB statement error(s):\nAn error occurred: one\nAn error occurred: two");
  EXPECT_TRUE(failed.error().error.causes().empty());

  auto refused = kt::run(surreal::surreal_http_call("RETURN true;", client, front_config(where, "wrong")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().error.message().starts_with("SurrealDB /sql returned HTTP 401 Unauthorized:\n"))
      << refused.error().error.message();

  auto config_down = config;
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP status; the
  // message names the request and the single cause holds the reason.
  config_down.surreal_endpoint = "http://127.0.0.1:1";
  auto down = kt::run(surreal::surreal_http_call("RETURN true;", client, config_down));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().error.message(), "POST http://127.0.0.1:1/sql");
  EXPECT_EQ(down.error().error.causes().size(), 1U);
}

}  // namespace
}  // namespace kavro::cli::test
