// A tool call whose database session the database refuses turns the whole
// /mcp answer into the bearer challenge, in both answer forms of the
// protocol server, while other tool failures stay tool errors.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "http/router.hpp"
#include "kernel_fixture.hpp"
#include "mcp_endpoint/mcp_endpoint.hpp"
#include "mcp_endpoint/mcp_session.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "service/app_router.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::auth_server {
namespace {

using njson = nlohmann::json;

// The whole body of a streamed answer, as a client reads it.
class CollectedBody : public http::BodyWriter {
 public:
  boost::asio::awaitable<bool> write(std::string_view bytes) override {
    text.append(bytes);
    co_return true;
  }
  std::string text;
};

boost::asio::awaitable<std::string> read_stream(const http::StreamBody& stream) {
  CollectedBody collected;
  co_await stream(collected);
  co_return std::move(collected.text);
}

// The JSON-RPC answer in a JSON body or in the data line of an event stream.
njson rpc_answer(const http::Response& r) {
  std::string_view body = r.body;
  if (const auto data = body.find("data: "); data != std::string_view::npos) {
    body = body.substr(data + 6);
    body = body.substr(0, body.find('\n'));
  }
  return njson::parse(body, nullptr, false);
}

std::string query_call(int id, std::string_view sql) {
  return njson{{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", {{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", sql}}}}}}
      .dump();
}

// The endpoint in process over a root module database of its own (the
// registry in the root module's database, as a deployment has it), in the
// answer form the parameter names: JSON body (true) or event stream.
class McpReauth : public ::testing::TestWithParam<bool> {
 protected:
  McpReauth() {
    static int tests = 0;
    where = test::TestDatabase{"root", "reauth" + std::to_string(++tests)};
    test::define_strict_database(where);
    test::load_kernel(where, dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    test::add_account(where, "ada", "ada@example.org", "correct horse");
    test::admit_root_account(where, "ada");

    const auto settings = test::test_env_config(where, dir.path().string());
    const auto client = test::connect_test_client(where, dir.path().string());
    OAuthConfig config;
    config.issuer = test::kAuthOrigin;
    config.public_origin = test::kAuthOrigin;
    config.client_id = test::kAuthClient;
    config.client_secret = test::kAuthSecret;
    config.tenant_brand = "KAVRO";
    state = std::make_shared<oauth::AuthorizationState>(service::make_authorization_state(config, settings, client));

    mcp::McpServiceConfig service_config;
    service_config.factory = mcp_endpoint::mcp_session_factory(
        dir.path().string(), "",
        std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{settings, client, where.db}));
    service_config.allowed_hosts = {"127.0.0.1"};
    service_config.json_response = GetParam();
    service = std::make_shared<const mcp::McpHttpService>(std::move(service_config));
    mcp_endpoint::add_mcp_route(router, state, service);
  }

  http::Response call(std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto request = test::mcp_post(std::move(body), headers);
    auto response = test::run(router.handle(request));
    if (response.stream) response.body = test::run(read_stream(response.stream));
    return response;
  }

  test::TempDir dir;
  test::TestDatabase where;
  std::shared_ptr<oauth::AuthorizationState> state;
  std::shared_ptr<const mcp::McpHttpService> service;
  http::Router router;
};

// The endpoint's check and the admission pass, then the account is
// disabled while the call runs (an event on the audit row the call opens):
// the database refuses the session the tool's statement runs in, and the
// client is asked to sign in again rather than shown a tool error. Before
// that, a failing statement is an ordinary tool error.
TEST_P(McpReauth, ARefusedDatabaseSessionInAToolCallAnswersTheChallenge) {
  auto session = test::run(oauth::sign_in_user(*state, "ada@example.org", "correct horse", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const auto pair = oauth::issue_token_pair(*state, *session, test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  const auto init = call(std::string(test::kMcpInitialize), {bearer});
  ASSERT_EQ(init.status, 200) << init.body;
  const std::pair<std::string, std::string> sid{"mcp-session-id", std::string(*init.headers.get("mcp-session-id"))};
  const std::pair<std::string, std::string> version{"mcp-protocol-version", "2025-06-18"};

  const auto first = call(query_call(2, "RETURN 40 + 2;"), {bearer, sid, version});
  ASSERT_EQ(first.status, 200) << first.body;
  const auto answered = rpc_answer(first);
  ASSERT_TRUE(answered.contains("result")) << first.body;
  EXPECT_EQ(answered["result"]["isError"], false) << first.body;
  EXPECT_EQ(answered["result"]["content"][0]["text"], "[42]") << first.body;

  const auto failing = call(query_call(3, "SELECT * FROM nosuchtable;"), {bearer, sid, version});
  EXPECT_EQ(failing.status, 200) << failing.body;
  const auto failed = rpc_answer(failing);
  ASSERT_TRUE(failed.contains("result")) << failing.body;
  EXPECT_EQ(failed["result"]["isError"], true) << failing.body;

  test::expect_ok(test::root_sql(where, R"(
    DEFINE EVENT disable_ada ON mcp_audit WHEN $event = "CREATE" AND $after.user = user:ada THEN {
      UPDATE user:ada SET enabled = false;
    };)"));
  const auto refused = call(query_call(4, "RETURN 40 + 2;"), {bearer, sid, version});
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("error_description", ""),
            mcp_endpoint::kRefusedTokenReason)
      << refused.body;
  EXPECT_EQ(refused.headers.get("www-authenticate"), std::optional<std::string_view>(test::kMcpChallenge));
}

INSTANTIATE_TEST_SUITE_P(AnswerForms, McpReauth, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Json" : "EventStream"; });

}  // namespace
}  // namespace kavro::auth_server
