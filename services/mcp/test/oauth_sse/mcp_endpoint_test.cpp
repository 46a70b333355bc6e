// The guard of /mcp in process: the bearer challenge for every token that
// does not stand, the module header's own refusal, and a session opened
// with the caller and the admission the guard prepared.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "mcp_endpoint/mcp_endpoint.hpp"
#include "mcp_endpoint/mcp_session.hpp"
#include "oauth/token_issue.hpp"
#include "run_awaitable.hpp"

namespace kavro::mcp_endpoint {
namespace {

// Points the tools at the same database and client the test accounts live in, so a session opened
// here finds the people the tests add.
std::shared_ptr<const tools::ServiceState> world_service() {
  const auto& w = test::oauth_world();
  return std::make_shared<const tools::ServiceState>(tools::ServiceState{w.settings, w.root_client, w.root.db});
}

// Runs the route without a socket. The tests issue tokens from the same state object the guard
// checks them against, and they keep the service so that they can look up the sessions the route
// has opened.
class McpGuard : public ::testing::Test {
 protected:
  McpGuard() : state(std::make_shared<oauth::AuthorizationState>(test::auth_state())) {
    mcp::McpServiceConfig config;
    config.factory = mcp_session_factory("/srv/modules", "", world_service());
    config.allowed_hosts = {"127.0.0.1"};
    // Makes the response body one JSON document, which the tests below parse directly.
    config.json_response = true;
    // The configuration is moved from here, so every setting has to be made before this line.
    service = std::make_shared<const mcp::McpHttpService>(std::move(config));
    add_mcp_route(router, state, service);
  }

  // Drives the router's awaitable to its end, so a test gets the finished response from a plain
  // call.
  http::Response call(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    auto request = test::mcp_post(std::move(body), headers);
    return test::run(router.handle(request));
  }

  std::shared_ptr<oauth::AuthorizationState> state;
  std::shared_ptr<const mcp::McpHttpService> service;
  http::Router router;
};

TEST_F(McpGuard, EveryTokenThatDoesNotStandGetsTheChallenge) {
  const auto session = test::signed_in_person("guarded");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  // A copy of the good session with only the app target added, so the refusal can come from
  // nothing else.
  auto bound = session;
  bound.app_target = sealing::AppTarget{"docs", "stage", "inc"};
  const auto app_pair = oauth::issue_token_pair(*state, bound, test::kAuthClient);
  auto stale = session;
  // Moves the epoch one away from the value the sign-in gave, for example from 0 to 1. The token
  // is otherwise issued like the good one, so the guard has to compare epochs, not just unseal it.
  stale.key_epoch += 1;
  const auto stale_pair = oauth::issue_token_pair(*state, stale, test::kAuthClient);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The good pair supplies two of the cases: its refresh half is no access token, and its access
  // half fails when the scheme is written "bearer". Each case must give the same 401, empty body
  // and challenge.
  for (const auto& c : std::vector<Case>{{"no header", {}},
                                         {"refresh token", {{"authorization", "Bearer " + pair.refresh_token}}},
                                         {"lower-case scheme", {{"authorization", "bearer " + pair.access_token}}},
                                         {"token of an app", {{"authorization", "Bearer " + app_pair.access_token}}},
                                         {"older key epoch", {{"authorization", "Bearer " + stale_pair.access_token}}}}) {
    SCOPED_TRACE(c.name);
    const auto r = call(std::string(test::kMcpInitialize), c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("www-authenticate"), std::optional<std::string_view>(test::kMcpChallenge));
  }

  // The access token is a good one here, so the bad module name gets its own 400 with a named
  // error instead of the challenge, which would send the client to sign in again for nothing.
  const auto bad_module = call(std::string(test::kMcpInitialize),
                               {{"authorization", "Bearer " + pair.access_token}, {"kavro-module", "Not A Module"}});
  EXPECT_EQ(bad_module.status, 400);
  EXPECT_NE(bad_module.body.find("invalid_module_target"), std::string::npos);
}

TEST_F(McpGuard, ASessionOpensForTheCallerWithTheSessionTools) {
  const auto session = test::signed_in_person("sessioned");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + pair.access_token};
  // No session id is sent with initialize; the response header supplies it, and the later calls
  // must repeat it.
  const auto init = call(std::string(test::kMcpInitialize), {bearer});
  ASSERT_EQ(init.status, 200) << init.body;
  const auto id = init.headers.get("mcp-session-id");
  ASSERT_TRUE(id.has_value());
  auto doc = json::read(init.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(init.body.find("\"serverInfo\""), std::string::npos);

  const auto opened = service->sessions().find(std::string(*id));
  ASSERT_NE(opened, nullptr);
  // The cast is made on a pointer, so a handler of another type gives null and fails the assertion
  // instead of throwing.
  const auto* server = dynamic_cast<const McpSessionServer*>(&opened->handler());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->subject(), session.subject);
  // The path given to the factory in the fixture comes back here, which ties this session to that
  // factory.
  EXPECT_EQ(server->module_root(), "/srv/modules");
  EXPECT_EQ(server->admission().served_module, "root");
  EXPECT_EQ(server->admission().context->label, "root");

  const auto list = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                         {bearer, {"mcp-session-id", std::string(*id)}, {"mcp-protocol-version", "2025-06-18"}});
  EXPECT_EQ(list.status, 200) << list.body;
  // With exceptions turned off, a bad body becomes a discarded value, and the assertion can then
  // print the body.
  const auto listed = nlohmann::json::parse(list.body, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << list.body;
  const auto& tools = listed["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    // rfind with position 0 can match only at the start, so 0 means the description begins with
    // the prefix.
    EXPECT_EQ(t["description"].get<std::string>().rfind("[root] ", 0), 0u) << list.body;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"find_tools", "query", "use_tool"})) << list.body;

  // Another person's valid token cannot use this session.
  const auto other = oauth::issue_token_pair(*state, test::signed_in_person("intruder"), test::kAuthClient);
  const auto foreign = call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})",
                            {{"authorization", "Bearer " + other.access_token},
                             {"mcp-session-id", std::string(*id)},
                             {"mcp-protocol-version", "2025-06-18"}});
  // The token itself is good, so the answer is not 401. Reporting the session as not found avoids
  // confirming to another person that the id exists.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_NE(foreign.body.find("Session not found"), std::string::npos) << foreign.body;
}

// The token's identity and claims, and the module the request names, are
// what the session's tool calls run for.
TEST(McpSessionFactory, CallerStateIsTheAdmittedToken) {
  sealing::UserSession token;
  token.subject = "user:ada";
  token.email = "ada@example.org";
  token.is_admin = true;
  token.audit_origin = "web_portal";
  token.caller_module = "docs";
  auto context = std::make_shared<const McpRequestContext>(
      McpRequestContext{"user:ada", std::string("docs"), "KAVRO", "https://kavro.test", "https://kavro.test"});
  const PreparedModuleAdmission admission{context, token, "root"};
  // The token names no module yet, so the authenticated module is the registry root passed as the
  // second argument. The default module "docs" comes from the request context instead.
  const auto caller = caller_state_of(admission, "root");
  EXPECT_EQ(caller->authenticated_module, "root");
  EXPECT_EQ(caller->registry_root, "root");
  EXPECT_EQ(caller->default_module, std::optional<std::string>("docs"));
  EXPECT_EQ(caller->user_record, "user:ada");
  EXPECT_EQ(caller->root_subject, "user:ada");
  EXPECT_EQ(caller->local_subject, "user:ada");
  EXPECT_EQ(caller->audit_origin, std::optional<std::string>("web_portal"));
  EXPECT_EQ(caller->caller_module, std::optional<std::string>("docs"));
  EXPECT_EQ(caller->email_claim, std::optional<std::string>("ada@example.org"));
  EXPECT_EQ(caller->admin_claim, std::optional<bool>(true));

  // Once the token names a module, that replaces the root as the authenticated module, although
  // the context and the root argument are unchanged.
  token.module = "docs-mod";
  token.is_admin = false;
  const auto elsewhere = caller_state_of(PreparedModuleAdmission{context, token, "root"}, "root");
  EXPECT_EQ(elsewhere->authenticated_module, "docs-mod");
  // A claim of false must arrive as a present false, not as an empty optional.
  EXPECT_EQ(elsewhere->admin_claim, std::optional<bool>(false));
}

// The factory looks for two values the guard attaches to a request and reports the first one
// missing as an error result, not an exception.
TEST(McpSessionFactory, RefusesASessionWithoutTheGuardsValues) {
  const auto factory = mcp_session_factory("/srv/modules", "", world_service());
  http::Request bare("POST", "/mcp", {}, http::string_body(""));
  auto refused = factory(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing authenticated MCP request");
  // Even a default-made value gets past the first check, so the second call reaches the check for
  // the admission.
  bare.extensions().insert(AuthenticatedMcpRequest{});
  refused = factory(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "missing prepared module admission");
}

}  // namespace
}  // namespace kavro::mcp_endpoint
