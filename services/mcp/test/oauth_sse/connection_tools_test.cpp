// The tools of a module's outbound MCP connections on the built kavro_mcp,
// driven by the official SDK client: the official SDK server on 127.0.0.1
// saved as connection docs (both private allowances on) is listed after the
// core tools and called directly, each call in its own mcp_audit row;
// a member sees and reaches none of it under the default use rule.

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

// The remote server is started with this token and the connection is saved with it as the bearer.
// It is also the text the first test searches for in the client's report, so it must stay
// distinctive.
constexpr std::string_view kRemoteToken = "remote-t0ken-for-docs";

njson remote_use_tool(std::string_view tool, njson args) {
  return {{"name", "use_tool"}, {"arguments", {{"tool", tool}, {"module", "root"}, {"args", std::move(args)}}}};
}

// Both tests share one remote server, one database and one service, so audit rows from one test
// are visible to the other. The accounts differ in one respect: alice is an administrator and
// bruno is not.
class ConnectionTools : public ::testing::Test {
 protected:
  // The remote server comes first because the connection is saved with its URL. The database,
  // accounts and declarations must be ready before the service starts, and the connection is saved
  // last, through the running service as alice.
  static void SetUpTestSuite() {
    remote = std::make_unique<test::SdkServer>(std::vector<std::string>{"--many", "--token", std::string(kRemoteToken)});
    dir = std::make_unique<test::TempDir>();
    where = test::TestDatabase{"root", "connectiontools"};
    test::define_strict_database(where);
    test::load_kernel(where, dir->path());
    test::copy_template_declarations(dir->path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    for (const auto* who : {"alice", "bruno"}) {
      test::add_account(where, who, std::string(who) + "@example.org", std::string(who) + " password");
    }
    for (const auto* who : {"alice", "bruno"}) test::admit_root_account(where, who);
    test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));

    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    auto env = test::service_env(dir->path(), port, where);
    env["KAVRO_PUBLIC_ORIGIN"] = origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    // The remote server listens on a loopback address, so this service-wide setting is needed as
    // well as the connection's own allow_private below.
    env["KAVRO_OUTBOUND_ALLOW_PRIVATE"] = "1";
    service = std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env,
                                                     dir->path().string());
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
    const auto saved = calls("alice", njson::array({remote_use_tool(
                                          "bot_mcp_save", {{"name", "docs"},
                                                           {"url", remote->url()},
                                                           {"bearer", std::string(kRemoteToken)},
                                                           {"allow_private", true}})}));
    ASSERT_EQ(saved["answers"][0][0]["isError"], false) << saved.dump();
  }
  // The service goes first, while the directory and the remote server it uses still exist.
  static void TearDownTestSuite() {
    service.reset();
    dir.reset();
    remote.reset();
  }

  // The SDK client's report: the listed tools, then each call's answers.
  static njson calls(std::string_view who, const njson& plan) {
    return test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                               {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password",
                                plan.dump()});
  }
  // Returns one result per statement, which is why callers with a single SELECT take element 0.
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }

  static inline std::unique_ptr<test::SdkServer> remote;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
};

// Names the tool as the call itself, whereas remote_use_tool wraps it in the arguments of
// use_tool.
njson direct_call(std::string_view name, njson arguments) { return {{"name", name}, {"arguments", std::move(arguments)}}; }

TEST_F(ConnectionTools, AnAdministratorListsAndCallsTheRemoteTools) {
  // The first and last names are real tools. The middle two have the prefix but no complete name:
  // "mcp__docs" lacks a tool and "mcp____x" has an empty connection part.
  const auto report = calls("alice", njson::array({direct_call("mcp__docs__echo", {{"text", "hello docs"}}),
                                                   direct_call("mcp__docs", njson::object()),
                                                   direct_call("mcp____x", njson::object()),
                                                   direct_call("mcp__docs__search__v2", {{"q", "kites"}})}));
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  const auto& tools = report["tools"];
  // Three core tools and 32 remote ones make 35, so the remote tools occupy positions 3 to 34 and
  // the checks on 3 and 34 pin both ends of that range.
  ASSERT_EQ(tools.size(), 3U + 32U) << tools.dump();
  EXPECT_EQ(tools[0]["name"], "find_tools");
  EXPECT_EQ(tools[1]["name"], "query");
  EXPECT_EQ(tools[2]["name"], "use_tool");
  EXPECT_EQ(tools[3]["name"], "mcp__docs__add");
  EXPECT_EQ(tools[34]["name"], "mcp__docs__tool_32");
  for (const auto& t : tools) EXPECT_TRUE(t["description"].get<std::string>().starts_with("[root] ")) << t.dump();
  EXPECT_EQ(tools[4]["description"], "[root] Echoes text (served for \u2022\u2022\u2022\u2022)");
  // Searches the entire report, answers included, so the token may not show up in a description, a
  // result or an error.
  EXPECT_EQ(report.dump().find(kRemoteToken), std::string::npos);

  const auto& answers = report["answers"];
  EXPECT_EQ(answers[0][0]["isError"], false) << answers.dump();
  // The remote result arrives as JSON text inside the outer content entry, hence a "content"
  // within a "content".
  EXPECT_EQ(answers[0][0]["content"][0]["text"], R"({"content":[{"text":"hello docs","type":"text"}]})");
  // Incomplete names fail as protocol errors with a code, not as tool results with isError, and
  // the audit query below finds no row for them.
  for (int i : {1, 2}) {
    EXPECT_EQ(answers[i][0]["code"], -32602) << answers[i].dump();
    EXPECT_NE(answers[i][0]["message"].get<std::string>().find("tool not found"), std::string::npos);
  }
  EXPECT_EQ(answers[3][0]["content"][0]["text"], R"({"content":[{"text":"found kites","type":"text"}]})");

  // This query does not filter by user, and the member test also leaves an mcp__ row. The count of
  // two therefore relies on this test running first, as it does in definition order.
  const auto rows =
      sql("SELECT tool, outcome, outputs, inputs, at FROM mcp_audit WHERE string::starts_with(tool, 'mcp__') ORDER BY at;")[0];
  ASSERT_EQ(rows.size(), 2U) << rows.dump() << "no row for a name that is not a connection tool";
  EXPECT_EQ(rows[0]["tool"], "mcp__docs__echo");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["outputs"]["called"], true);
  EXPECT_EQ(rows[0]["inputs"]["caller_kind"], "agent");
  // The tool's own name may contain the separator: "mcp__docs__search__v2" splits after the
  // connection name, leaving "search__v2" whole.
  EXPECT_EQ(rows[1]["inputs"]["tool"], "search__v2");
}

TEST_F(ConnectionTools, AMemberSeesOnlyTheCoreToolsAndIsRefused) {
  const auto report = calls("bruno", njson::array({direct_call("mcp__docs__echo", {{"text", "x"}})}));
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  std::vector<std::string> names;
  for (const auto& t : report["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"find_tools", "query", "use_tool"}));
  const auto& answer = report["answers"][0][0];
  // The tool is not listed for bruno, yet calling it by name gives a tool error and an audit row,
  // unlike the incomplete names above, which give a protocol error and no row.
  EXPECT_EQ(answer["isError"], true) << answer.dump();
  EXPECT_EQ(answer["content"][0]["text"], "mcp connection docs is not available");
  // Filtering by user and tool keeps alice's echo call, recorded in the same table, out of the
  // count.
  const auto rows = sql("SELECT outcome, error FROM mcp_audit WHERE user = user:bruno AND tool = 'mcp__docs__echo';")[0];
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["outcome"], "error");
  EXPECT_EQ(rows[0]["error"]["message"], "mcp connection docs is not available");
}

}  // namespace
}  // namespace kavro::oauth_sse
