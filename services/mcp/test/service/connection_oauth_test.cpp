// The OAuth sign-in of outbound connections against real peers on
// 127.0.0.1: oidc-provider as the authorization server (registration, PKCE,
// resource indicators, refresh, revocation), the official MCP SDK server as
// the resource server checking its tokens by introspection, and chromium
// signing in on the provider's own pages; the built kavro_mcp in between.

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "node_peer.hpp"
#include "sdk_server.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

// Runs two sign-ins from start to first tool call, one over the web API and one through use_tool,
// against peers started once for the whole suite. A sign-in goes begin, then the browser pages in
// sign_in, then finish with the redirected URL, after which calls reaches the remote tool with the
// stored token. Both tests share the provider, the database and the service, so each saves its
// connection under a name of its own, docs or wiki. The helpers stored and make_due go around the
// service and work on the token record in the database.
class ConnectionOAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The provider comes first because the resource server is started with its origin and
    // introspection address.
    provider = std::make_unique<test::NodePeerServer>("oauth-peer", "oidc-server.mjs", std::vector<std::string>{});
    resource = std::make_unique<test::SdkServer>(std::vector<std::string>{
        "--auth-server", provider->origin(), "--introspect", provider->origin() + "/token/introspection"});
    dir = std::make_unique<test::TempDir>();
    where = test::TestDatabase{"root", "connectionoauth"};
    // The accounts must exist before the service starts on this database and directory, and before
    // the sign-ins below.
    test::root_world_of_alice_and_bruno(where, dir->path());
    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    // The peers listen on loopback, so private targets have to be allowed here as well as by
    // allow_private on each connection. The redirect address expected by the web API test is built
    // on MCP_APP_ORIGIN.
    service = test::start_world_service(dir->path(), port, where,
                                        {{"KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"},
                                         {"MCP_APP_ORIGIN", "https://app.example"},
                                         // A listing that a busy machine answers late is no missed deadline:
                                         // without it the connection's tools are left out of the list.
                                         {"KAVRO_MCP_LISTING_DEADLINE_MS", "120000"}});
    ASSERT_NE(service, nullptr);
    for (const auto* who : {"alice", "bruno"}) {
      bearers[who] = test::run_node_peer(
          "mcp-peer", "sdk-sign-in.mjs",
          {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password"})["access_token"];
    }
  }
  static void TearDownTestSuite() {
    // The service goes first, while the directory and the peers it uses are still there, and the
    // resource server goes before the provider it introspects at.
    service.reset();
    dir.reset();
    resource.reset();
    provider.reset();
  }

  // The path is given without its prefix: "/bots/mcp/oauth/begin" is posted to
  // "/api/web/bots/mcp/oauth/begin". A name that set-up did not sign in makes at() throw.
  static test::HttpAnswer web(std::string_view who, std::string_view path, const njson& body) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"authorization", "Bearer " + bearers.at(std::string(who))}, {"content-type", "application/json"}};
    return test::http_call(port, test::HttpCall{"POST", "/api/web" + std::string(path), headers, body.dump()});
  }
  // The plan is an array of tool calls. In the report, answers[i][0] is the first answer to call
  // i, and tools is the listing the client saw.
  static njson calls(std::string_view who, const njson& plan) {
    return test::run_node_peer(
        "mcp-peer", "sdk-tool-calls.mjs",
        {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password", plan.dump()});
  }
  // The browser: the provider's sign-in and consent pages, up to the redirect.
  static std::string sign_in(const std::string& authorization_url, const std::string& redirect) {
    const auto report = test::run_node_peer("oauth-peer", "oidc-sign-in.mjs", {authorization_url, redirect, "alice"});
    // A fatal assertion cannot be used in a function that returns a value, so after a failed
    // browser run the caller goes on with whatever redirect was reported, or an empty string.
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    return report.value("redirected", "");
  }
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }
  static njson stored(std::string_view name) {
    // The record for docs is named mcp_docs. Its value is a string that holds JSON, hence the
    // second parse.
    const auto value = sql("RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = 'mcp_" + std::string(name) +
                           "' AND group = 'mcp');")[0];
    return njson::parse(value.get<std::string>());
  }
  // The clock's stand-in: the stored token record says it was received long ago.
  static void make_due(std::string_view name) {
    auto record = stored(name);
    // The tokens in the record stay as they are, so the next call still has a refresh token to
    // present.
    record["received_at"] = 1;
    // The inner dump makes the JSON text and the outer one turns that text into a quoted, escaped
    // literal for the query: {"a":1} becomes "{\"a\":1}".
    sql("UPDATE module_env SET value = " + njson(record.dump()).dump() + " WHERE name = 'mcp_" + std::string(name) +
        "' AND group = 'mcp';");
  }

  static inline std::unique_ptr<test::NodePeerServer> provider;
  static inline std::unique_ptr<test::SdkServer> resource;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
  static inline std::map<std::string, std::string> bearers;
};

// Wraps a tool of the root module as an argument of use_tool, the form in which the begin and
// finish steps are called over MCP.
njson use_tool_call(std::string_view tool, njson args) {
  return {{"name", "use_tool"}, {"arguments", {{"tool", tool}, {"module", "root"}, {"args", std::move(args)}}}};
}

TEST_F(ConnectionOAuth, SignInThroughTheWebApiThenRefreshAndRevocation) {
  // Both people send this same body, so the different answers come from who is asking.
  const njson write = {{"name", "docs"}, {"url", resource->url()}, {"allow_private", true}, {"scopes", {"mcp"}}};
  const auto before = provider->stats()["requests"];
  const auto refused = web("bruno", "/bots/mcp/oauth/begin", write);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Only an administrator may manage bot connections."), std::string::npos) << refused.body;
  EXPECT_EQ(provider->stats()["requests"], before) << "the provider saw no request for a member";

  const auto begun = web("alice", "/bots/mcp/oauth/begin", write);
  ASSERT_EQ(begun.status, 200) << begun.body << service->output();
  const auto row = njson::parse(begun.body)["result"];
  const std::string authorization_url = row["authorization_url"];
  EXPECT_NE(authorization_url.find("code_challenge_method=S256"), std::string::npos) << authorization_url;
  EXPECT_NE(authorization_url.find("resource="), std::string::npos) << authorization_url;
  EXPECT_EQ(row["redirect_uri"], "https://app.example/bots/connections/callback/docs");
  // The whole list is compared, so a further client registered by this point would fail the line.
  EXPECT_EQ(provider->stats()["clients"], njson::array({"kavro-engine:root"}));

  const auto redirected = sign_in(authorization_url, row["redirect_uri"]);
  // The result is compared whole, so a token or any other extra field in the answer would fail
  // too.
  const auto finished = web("alice", "/bots/mcp/oauth/finish", {{"name", "docs"}, {"callback_url", redirected}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(njson::parse(finished.body)["result"], (njson{{"credential", true}, {"name", "docs"}}));

  const njson echo = {{"name", "mcp__docs__echo"}, {"arguments", {{"text", "hello"}}}};
  auto report = calls("alice", njson::array({echo}));
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  std::vector<std::string> names;
  for (const auto& t : report["tools"]) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__docs__echo"), names.end()) << report.dump();
  // The remote's result arrives as JSON inside the text of the outer answer, so the echoed word
  // sits two levels deep.
  EXPECT_EQ(report["answers"][0][0]["content"][0]["text"], R"({"content":[{"text":"hello","type":"text"}]})");

  // Due: two calls at once send one refresh grant, and both succeed.
  make_due("docs");
  const auto grants = provider->stats()["refresh_grants"].get<int>();
  // The async policy gives each call its own thread. A deferred one would run inside get(), one
  // after the other, and the two would never compete for the refresh.
  auto first = std::async(std::launch::async, [&] { return calls("alice", njson::array({echo})); });
  auto second = std::async(std::launch::async, [&] { return calls("alice", njson::array({echo})); });
  for (auto* f : {&first, &second}) {
    const auto r = f->get();
    EXPECT_EQ(r["answers"][0][0]["content"][0]["text"], R"({"content":[{"text":"hello","type":"text"}]})") << r.dump();
  }
  // Read after both answers are in. Separate refreshes by the two calls would give grants + 2.
  EXPECT_EQ(provider->stats()["refresh_grants"].get<int>(), grants + 1);

  // Revoked at the provider: only a new sign-in helps.
  const auto record = stored("docs");
  // The refresh token is read after the refresh above, so it is the one now stored. It is revoked
  // at the provider directly, without the service taking part.
  const auto revoked =
      test::http_call(provider->port(), test::HttpCall{"POST",
                                                       "/token/revocation",
                                                       {{"content-type", "application/x-www-form-urlencoded"}},
                                                       "token=" + record["token"]["refresh_token"].get<std::string>() +
                                                           "&client_id=" + record["client_id"].get<std::string>()});
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  // Being due again, the record sends the next call to refresh with the grant that was just
  // revoked.
  make_due("docs");
  report = calls("alice", njson::array({echo}));
  EXPECT_EQ(report["answers"][0][0]["content"][0]["text"], "mcp connection docs needs a new sign-in") << report.dump();
}

TEST_F(ConnectionOAuth, SignInThroughUseToolWithARetriedPaste) {
  // Here the caller names the redirect address, where the web API test leaves it to the service.
  const auto begin = use_tool_call("bot_mcp_oauth_begin", {{"name", "wiki"},
                                                           {"url", resource->url()},
                                                           {"redirect_uri", "https://app.example/cb"},
                                                           {"allow_private", true},
                                                           {"scopes", {"mcp"}}});
  const auto first = calls("alice", njson::array({begin}));
  ASSERT_EQ(first["answers"][0][0]["isError"], false) << first.dump();
  const auto begun = njson::parse(first["answers"][0][0]["content"][0]["text"].get<std::string>());
  const auto redirected = sign_in(begun["authorization_url"], "https://app.example/cb");
  // The order of the plan matters: a paste without a code fails, the real one must still be
  // accepted after it, and the echo then needs the credential that the second finish stored.
  const auto second = calls(
      "alice", njson::array({use_tool_call("bot_mcp_oauth_finish",
                                           {{"name", "wiki"}, {"callback_url", "https://app.example/cb?state=x"}}),
                             use_tool_call("bot_mcp_oauth_finish", {{"name", "wiki"}, {"callback_url", redirected}}),
                             {{"name", "mcp__wiki__echo"}, {"arguments", {{"text", "through use_tool"}}}}}));
  ASSERT_FALSE(second.contains("failure")) << second.dump();
  EXPECT_NE(second["answers"][0][0]["content"][0]["text"].get<std::string>().find("oauth callback failed: "),
            std::string::npos)
      << second.dump();
  EXPECT_EQ(second["answers"][1][0]["isError"], false) << second.dump();
  EXPECT_EQ(second["answers"][2][0]["content"][0]["text"],
            R"({"content":[{"text":"through use_tool","type":"text"}]})");
}

}  // namespace
}  // namespace kavro::oauth_sse
