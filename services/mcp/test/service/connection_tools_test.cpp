// The tools of a module's outbound MCP connections on the built kavro_mcp,
// driven by the official SDK client: the official SDK server on 127.0.0.1
// saved as connection docs (both private allowances on) is listed after the
// core tools and called directly, each call in its own mcp_audit row;
// a member sees and reaches none of it under the default use rule.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "fake_authorization_server.hpp"
#include "kernel_fixture.hpp"
#include "misbehaving_mcp_servers.hpp"
#include "node_peer.hpp"
#include "sdk_server.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

// Drives one service, set up for the whole suite, with an administrator and a member, and checks
// what each can list, call and sign in to. Set-up saves the connection docs with this token as its
// bearer, the same value the remote is started with, and the tests build on that saved connection.
// Calls go through the SDK client in calls or through the web API in web, and sql then reads the
// audit rows they left. Since the database is shared, rows and connections from one test remain
// for the next unless it removes them.
constexpr std::string_view kRemoteToken = "remote-t0ken-for-docs";

// For tools that are reached through use_tool, such as bot_mcp_save; direct_call is the
// counterpart for tools named in the listing itself.
njson remote_use_tool(std::string_view tool, njson args) {
  return {{"name", "use_tool"}, {"arguments", {{"tool", tool}, {"module", "root"}, {"args", std::move(args)}}}};
}

class ConnectionTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    remote =
        std::make_unique<test::SdkServer>(std::vector<std::string>{"--many", "--token", std::string(kRemoteToken)});
    // Started before the protected remote, which is given its origin.
    authorization = std::make_unique<test::FakeAuthorizationServer>();
    protected_remote = std::make_unique<test::SdkServer>(std::vector<std::string>{
        "--token", "at-kvleak-qwzmtrpx-1,at-kvleak-qwzmtrpx-2", "--auth-server", authorization->origin()});
    dir = std::make_unique<test::TempDir>();
    where = test::TestDatabase{"root", "connectiontools"};
    // Fills the database and directory that the service is started on below, so it has to come
    // first.
    test::root_world_of_alice_and_bruno(where, dir->path());

    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    // The remotes are on loopback, so the service must allow private targets in general, and every
    // connection saved here also sets allow_private.
    service = test::start_world_service(dir->path(), port, where,
                                        {{"KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"},
                                         {"MCP_APP_ORIGIN", "https://app.example"},
                                         // A listing that a busy machine answers late is no missed deadline:
                                         // without it the connection's tools are left out of the list.
                                         {"KAVRO_MCP_LISTING_DEADLINE_MS", "120000"}});
    ASSERT_NE(service, nullptr);
    // Saved once by alice, so that the tests find docs in place. The bearer has to equal the
    // remote's token for its tools to be listed and called.
    const auto saved =
        calls("alice", njson::array({remote_use_tool("bot_mcp_save", {{"name", "docs"},
                                                                      {"url", remote->url()},
                                                                      {"bearer", std::string(kRemoteToken)},
                                                                      {"allow_private", true}})}));
    ASSERT_EQ(saved["answers"][0][0]["isError"], false) << saved.dump();
  }
  static void TearDownTestSuite() {
    // The service stops before the directory and the remotes it uses, and the protected remote
    // before its authorization server.
    service.reset();
    dir.reset();
    remote.reset();
    protected_remote.reset();
    authorization.reset();
  }

  // The SDK client's report: the listed tools, then each call's answers.
  static njson calls(std::string_view who, const njson& plan) {
    // The client signs in with the person's email and password and works through the plan.
    // answers[i][0] is the first answer to call i.
    return test::run_node_peer(
        "mcp-peer", "sdk-tool-calls.mjs",
        {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password", plan.dump()});
  }
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }
  static test::HttpAnswer web(std::string_view who, std::string_view path, const njson& body) {
    // Signs in anew for each request, so no bearer has to be kept between tests.
    const auto token = test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                                           {origin + "/mcp", std::string(who) + "@example.org",
                                            std::string(who) + " password"})["access_token"]
                           .get<std::string>();
    std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}};
    return test::http_call(port, test::HttpCall{"POST", "/api/web" + std::string(path), headers, body.dump()});
  }

  static inline std::unique_ptr<test::SdkServer> remote;
  static inline std::unique_ptr<test::FakeAuthorizationServer> authorization;
  static inline std::unique_ptr<test::SdkServer> protected_remote;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
};

// Names the tool directly, as a client does with an entry of the listing.
njson direct_call(std::string_view name, njson arguments) {
  return {{"name", name}, {"arguments", std::move(arguments)}};
}

TEST_F(ConnectionTools, AnAdministratorListsAndCallsTheRemoteTools) {
  // Four shapes of name: a plain remote tool, a connection with no tool part, an empty connection
  // name, and a remote tool whose own name contains the double underscore.
  const auto report = calls(
      "alice",
      njson::array({direct_call("mcp__docs__echo", {{"text", "hello docs"}}), direct_call("mcp__docs", njson::object()),
                    direct_call("mcp____x", njson::object()), direct_call("mcp__docs__search__v2", {{"q", "kites"}})}));
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  const auto& tools = report["tools"];
  // Three core tools and 32 remote ones, so the remote tools take indexes 3 to 34.
  ASSERT_EQ(tools.size(), 3U + 32U) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "find_tools");
  EXPECT_EQ(tools[1]["name"], "query");
  EXPECT_EQ(tools[2]["name"], "use_tool");
  EXPECT_EQ(tools[3]["name"], "mcp__docs__add");
  EXPECT_EQ(tools[34]["name"], "mcp__docs__tool_32");
  for (const auto& t : tools) EXPECT_TRUE(t["description"].get<std::string>().starts_with("[root] ")) << t.dump();
  // The bullets are the masked part of the remote's description.
  EXPECT_EQ(tools[4]["description"], "[root] Echoes text (served for \u2022\u2022\u2022\u2022)");
  // Searches the whole report, so the token may appear neither in the listing nor in an answer.
  EXPECT_EQ(report.dump().find(kRemoteToken), std::string::npos);

  const auto& answers = report["answers"];
  EXPECT_EQ(answers[0][0]["isError"], false) << answers.dump();
  EXPECT_EQ(answers[0][0]["content"][0]["text"], R"({"content":[{"text":"hello docs","type":"text"}]})");
  // A name that does not split into connection and tool gets a protocol error with a code, not a
  // tool result marked isError.
  for (int i : {1, 2}) {
    EXPECT_EQ(answers[i][0]["code"], -32602) << answers[i].dump();
    EXPECT_NE(answers[i][0]["message"].get<std::string>().find("tool not found"), std::string::npos);
  }
  // The name is split after the connection, so the rest, search__v2, goes to the remote in one
  // piece.
  EXPECT_EQ(answers[3][0]["content"][0]["text"], R"({"content":[{"text":"found kites","type":"text"}]})");

  // The query takes the mcp__ rows of all users, so the count of two relies on no earlier test
  // having called a connection tool directly.
  const auto rows = sql(
      "SELECT tool, outcome, outputs, inputs, at FROM mcp_audit WHERE string::starts_with(tool, 'mcp__') ORDER BY at;")
      [0];
  ASSERT_EQ(rows.size(), 2U) << rows.dump() << "no row for a name that is not a connection tool";
  EXPECT_EQ(rows[0]["tool"], "mcp__docs__echo");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["outputs"]["called"], true);
  EXPECT_EQ(rows[0]["inputs"]["caller_kind"], "agent");
  // The row's tool column has the full name, while inputs.tool has the remote's own name without
  // the prefix.
  EXPECT_EQ(rows[1]["inputs"]["tool"], "search__v2");
}

TEST_F(ConnectionTools, AMemberSeesOnlyTheCoreToolsAndIsRefused) {
  const auto report = calls("bruno", njson::array({direct_call("mcp__docs__echo", {{"text", "x"}})}));
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  std::vector<std::string> names;
  for (const auto& t : report["tools"]) names.push_back(t["name"]);
  // The exact list is compared, so a single connection tool offered to bruno would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"find_tools", "query", "use_tool"}));
  const auto& answer = report["answers"][0][0];
  // The name is well formed, so the refusal comes back as a tool result with isError, unlike the
  // -32602 for names that do not parse.
  EXPECT_EQ(answer["isError"], true) << answer.dump();
  EXPECT_EQ(answer["content"][0]["text"], "mcp connection docs is not available");
  // A refused call is audited too. The filter on the user keeps out alice's rows for the same
  // tool.
  const auto rows =
      sql("SELECT outcome, error FROM mcp_audit WHERE user = user:bruno AND tool = 'mcp__docs__echo';")[0];
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["outcome"], "error");
  EXPECT_EQ(rows[0]["error"]["message"], "mcp connection docs is not available");
}

// A remote that describes its tools carelessly: a tool without an input
// schema, or with one that names no type, is offered with an object schema,
// and a tool whose schema is not an object is left out, so the official
// client still takes the whole listing, the core tools included.
TEST_F(ConnectionTools, CarelesslyDescribedRemoteToolsLeaveTheListingWhole) {
  // The handler gives this tool list whatever message it receives. The server is a local of the
  // test and ends with it, so its connection must not outlive the test.
  test::ScriptedMcpServer careless{[](const njson& m) {
    const njson tools = njson::parse(R"([
      {"name": "bare", "description": "no schema at all"},
      {"name": "empty", "inputSchema": {}},
      {"name": "untyped", "inputSchema": {"properties": {"q": {"type": "string"}}, "required": ["q"]}},
      {"name": "textual", "inputSchema": {"type": "string"}},
      {"name": "either", "inputSchema": {"type": ["object", "null"]}},
      {"name": "nothing", "inputSchema": null},
      {"name": "listed", "inputSchema": []},
      {"name": "worded", "inputSchema": "object"},
      {"name": "fine", "inputSchema": {"type": "object", "properties": {"n": {"type": "number"}}}}
    ])");
    return test::json_answer(m, {{"tools", tools}});
  }};
  const auto saved = calls("alice", njson::array({remote_use_tool("bot_mcp_save", {{"name", "careless"},
                                                                                   {"url", careless.http.url("/mcp")},
                                                                                   {"bearer", "careless-bearer"},
                                                                                   {"allow_private", true}})}));
  ASSERT_EQ(saved["answers"][0][0]["isError"], false) << saved.dump();

  // An empty plan calls nothing and still brings back the listing.
  const auto report = calls("alice", njson::array());
  // Removed before the first assertion on the report, because a fatal failure there would
  // otherwise leave the shared service with a connection to a server that is gone. Its own outcome
  // is checked last.
  const auto removed = calls("alice", njson::array({remote_use_tool("bot_mcp_remove", {{"name", "careless"}})}));
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  std::map<std::string, njson> schemas;
  for (const auto& t : report["tools"]) {
    const auto name = t["name"].get<std::string>();
    // 15 is the length of "mcp__careless__", so "mcp__careless__bare" is kept as "bare".
    if (name.starts_with("mcp__careless__")) schemas[name.substr(15)] = t["inputSchema"];
  }
  // Four of the nine tools remain. A missing schema gets the object type, but one that is present
  // as null is left out, and so is the type list ["object", "null"], although it includes object.
  const std::map<std::string, njson> want{
      {"bare", njson{{"type", "object"}}},
      {"empty", njson{{"type", "object"}}},
      {"untyped", njson::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")},
      {"fine", njson::parse(R"({"type":"object","properties":{"n":{"type":"number"}}})")},
  };
  // Comparing the whole map catches a tool wrongly offered as well as one wrongly dropped.
  EXPECT_EQ(schemas, want) << report["tools"].dump();
  EXPECT_EQ(report["tools"][0]["name"], "find_tools");
  EXPECT_EQ(report["tools"][2]["name"], "use_tool");
  EXPECT_EQ(removed["answers"][0][0]["isError"], false) << removed.dump();
}

// The OAuth sign-in of a connection through the web API and through
// use_tool; the browser's part is played by the authorization server fake.
TEST_F(ConnectionTools, AnAdministratorSignsAConnectionInAndAMemberCannot) {
  // The count is taken first and compared after the refusal, so the check does not depend on the
  // fake having had no requests before.
  const auto before = authorization->http().requests().size();
  const auto refused = web("bruno", "/bots/mcp/oauth/begin",
                           {{"name", "wiki"}, {"url", protected_remote->url()}, {"allow_private", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Only an administrator may manage bot connections."), std::string::npos) << refused.body;
  EXPECT_EQ(authorization->http().requests().size(), before) << "nothing contacted for a member";

  const auto begun = web("alice", "/bots/mcp/oauth/begin",
                         {{"name", "wiki"}, {"url", protected_remote->url()}, {"allow_private", true}});
  ASSERT_EQ(begun.status, 200) << begun.body;
  const auto row = njson::parse(begun.body)["result"];
  // The request named no redirect address; this one is made of the app origin and the connection
  // name.
  EXPECT_EQ(row["redirect_uri"], "https://app.example/bots/connections/callback/wiki");
  EXPECT_EQ(authorization->registration()["client_name"], "kavro-engine:root");
  // Stands in for the browser: it takes the authorization URL and gives back the redirect that
  // finish expects.
  const auto redirected = authorization->approve(row["authorization_url"]);
  EXPECT_EQ(authorization->last_authorization().at("code_challenge_method"), "S256");
  EXPECT_EQ(authorization->last_authorization().at("resource"), protected_remote->url());

  // Sent while the sign-in is pending. The refusal must not use it up, since the finish below
  // completes the same sign-in.
  const auto foreign = web("alice", "/bots/mcp/oauth/finish",
                           {{"name", "wiki"}, {"callback_url", "https://elsewhere.example/cb?code=c&state=s"}});
  EXPECT_NE(
      foreign.body.find("This sign-in answer is not for this connection: start the sign-in again from this page."),
      std::string::npos)
      << foreign.body;
  const auto finished = web("alice", "/bots/mcp/oauth/finish", {{"name", "wiki"}, {"callback_url", redirected}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(njson::parse(finished.body)["result"], (njson{{"credential", true}, {"name", "wiki"}}));

  // Through use_tool the same, with a paste that lacks its code first.
  const auto begin_call = remote_use_tool("bot_mcp_oauth_begin", {{"name", "wikitwo"},
                                                                  {"url", protected_remote->url()},
                                                                  {"redirect_uri", "https://app.example/cb"},
                                                                  {"allow_private", true}});
  const auto first = calls("alice", njson::array({begin_call}));
  ASSERT_EQ(first["answers"][0][0]["isError"], false) << first.dump();
  // The tool answers with JSON as text, so it is parsed before the URL can be taken out.
  const auto url = njson::parse(first["answers"][0][0]["content"][0]["text"].get<std::string>())["authorization_url"];
  const auto pasted = authorization->approve(url);
  // The calls depend on their order: the paste without a code fails, the real one then succeeds,
  // and the echo uses the credential it stored.
  const auto second = calls(
      "alice", njson::array({remote_use_tool("bot_mcp_oauth_finish",
                                             {{"name", "wikitwo"}, {"callback_url", "https://app.example/cb?state=x"}}),
                             remote_use_tool("bot_mcp_oauth_finish", {{"name", "wikitwo"}, {"callback_url", pasted}}),
                             direct_call("mcp__wikitwo__echo", {{"text", "signed in"}})}));
  ASSERT_FALSE(second.contains("failure")) << second.dump();
  EXPECT_NE(second["answers"][0][0]["content"][0]["text"].get<std::string>().find("oauth callback failed: "),
            std::string::npos)
      << second.dump();
  EXPECT_EQ(second["answers"][1][0]["isError"], false) << second.dump();
  std::vector<std::string> names;
  for (const auto& t : second["tools"]) names.push_back(t["name"]);
  // The connection signed in over the web API shows up in the listing of this later client run.
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__wiki__echo"), names.end());
  EXPECT_EQ(second["answers"][2][0]["content"][0]["text"], R"({"content":[{"text":"signed in","type":"text"}]})");
  // The finish calls carried the callback URL, code included, as an argument, so the rows are
  // searched whole for it.
  const auto audit = sql("SELECT * FROM mcp_audit WHERE tool = 'bot_mcp_oauth_finish';")[0].dump();
  EXPECT_EQ(audit.find("code=code-1"), std::string::npos) << audit;  // absence-marker: structural (the peer's code)
}

}  // namespace
}  // namespace kavro::oauth_sse
