// The /api/web connection endpoints (list, save, remove) against the built
// kavro_mcp on the database front with the module template and a web app
// origin: the checks before the module, the order of a save's statements and
// what stays when one fails, redacted rows, the callback prefix, and the
// refusals that carry only known texts; tokens from the official MCP SDK's
// sign-in.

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
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kConnectionsAppOrigin = "https://app.example/";
constexpr std::string_view kWebClientSecret = "web-cl1ent-s3cret";

// The address refusals both roads answer with, in the Connections page's words.
constexpr std::string_view kHttps =
    "The server address must start with https://; http:// is taken only for an address on this machine "
    "(localhost, 127.x.x.x or [::1]) with Allow a private address ticked.";
constexpr std::string_view kPrivate =
    "The server address is on a private or local network: to connect there, tick Allow a private address (the "
    "operator must allow private addresses too). Link-local, multicast and reserved addresses are never reached.";

std::string connection_refusal(std::string_view message) {
  return R"({"ok":false,"error":)" + njson(message).dump() + R"(,"code":"bad_path"})";
}

// The service over a root module of its own: alice administers it, bruno is
// a member; the bots scout, herald and lookout exist.
class WebConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    where = test::TestDatabase{"root", "webconnections"};
    test::root_world_of_alice_and_bruno(where, dir->path());

    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    service =
        test::start_world_service(dir->path(), port, where, {{"MCP_APP_ORIGIN", std::string(kConnectionsAppOrigin)}});
    ASSERT_NE(service, nullptr);
    for (const auto* who : {"alice", "bruno"}) {
      const auto signed_in =
          test::run_node_peer("mcp-peer", "sdk-sign-in.mjs",
                              {origin + "/mcp", std::string(who) + "@example.org", std::string(who) + " password"});
      ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
      bearers[who] = signed_in["access_token"];
    }
    for (const auto* bot : {"scout", "herald", "lookout"}) {
      const auto made = post("alice", "/bots/create", njson{{"name", bot}}.dump());
      ASSERT_EQ(made.status, 200) << made.body;
    }
  }
  static void TearDownTestSuite() {
    service.reset();
    dir.reset();
  }

  static test::HttpAnswer post(std::string_view who, std::string_view path, std::string body) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"authorization", "Bearer " + bearers.at(std::string(who))}, {"content-type", "application/json"}};
    return test::http_call(port, test::HttpCall{"POST", "/api/web" + std::string(path), headers, std::move(body)});
  }
  static njson sql(const std::string& text) { return test::expect_ok(test::root_sql(where, text)); }
  static njson count(const std::string& table_and_condition) {
    return sql("RETURN count(SELECT * FROM " + table_and_condition + ");")[0];
  }

  static inline std::unique_ptr<test::TempDir> dir;
  static inline test::TestDatabase where;
  static inline int port = 0;
  static inline std::string origin;
  static inline std::unique_ptr<test::ServiceProcess> service;
  static inline std::map<std::string, std::string> bearers;
};

TEST_F(WebConnections, WritesAreCheckedBeforeTheModule) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;  // the whole body, or its first bytes for the reader's refusals
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {"/bots/mcp/list", R"({"bot":"scout"})", 422, shape},
      {"/bots/mcp/save", R"({"name":"docs"})", 422, shape},
      {"/bots/mcp/save", R"({"name":"docs","url":"https://d.example","bots":null})", 422, shape},
      {"/bots/mcp/save", R"({"name":"docs","url":"ftp://d.example"})", 400,
       connection_refusal(
           "The server address must start with http:// or https://, hold no spaces, and be at most 2048 characters "
           "long.")},
      {"/bots/mcp/save", R"({"name":"docs","url":"http://docs.example/mcp","auth":"bearer"})", 400,
       connection_refusal(kHttps)},
      // The destination is checked as on every other road that saves a connection.
      {"/bots/mcp/save", R"({"name":"docs","url":"https://10.1.2.3/mcp","auth":"bearer"})", 400,
       connection_refusal(kPrivate)},
      {"/bots/mcp/oauth/begin", R"({"name":"docs","url":"https://10.1.2.3/mcp"})", 400, connection_refusal(kPrivate)},
      {"/bots/mcp/save", R"({"name":"docs","url":"https://d.example","client_secret":"s"})", 400,
       connection_refusal("An OAuth client secret needs its OAuth client id: enter both.")},
      {"/bots/mcp/oauth/begin", R"({"name":"docs","url":"https://d.example","auth":"bearer"})", 400,
       connection_refusal(
           "Only a connection whose authentication is OAuth signs in: choose OAuth, or save it with Save.")},
      {"/bots/mcp/remove", R"({"name":"Docs"})", 400, connection_refusal("Name the connection.")},
      {"/bots/mcp/remove", R"({"name":"docs","bot":""})", 400, connection_refusal("Name the connection.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // bruno is no administrator: the checks answer before the module is asked.
    const auto answer = post("bruno", c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.starts_with(c.want)) << answer.body;
  }
  EXPECT_EQ(count("bot_mcp"), 0);
  // The module's functions decide who may see connections, in known words.
  EXPECT_EQ(post("bruno", "/bots/mcp/list", "{}").body,
            connection_refusal("Only an administrator may manage bot connections."));
}

TEST_F(WebConnections, ASaveRunsItsStatementsInOrderAndKeepsWhatWasDoneBeforeARefusal) {
  // The second assignment names a bot that does not exist.
  const njson write = {
      {"name", "docs"},
      {"url", "https://docs.example/mcp"},
      {"auth", "oauth"},
      {"client_id", "docs-app"},
      {"client_secret", std::string(kWebClientSecret)},
      {"bots", {{{"bot", "scout"}}, {{"bot", "ghost"}}, {{"bot", "herald"}, {"tools", njson::array()}}}}};
  const auto refused = post("alice", "/bots/mcp/save", write.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            connection_refusal("A bot it serves is not in this module: choose the bots under Bots it serves again."));
  EXPECT_EQ(count("bot_mcp WHERE name = 'docs'"), 1);
  EXPECT_EQ(
      sql("RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = 'mcp_docs_secret' AND group = 'mcp');")[0],
      std::string(kWebClientSecret));
  EXPECT_EQ(count("bot_mcp_assignment"), 1);

  auto fixed = write;
  fixed["bots"][1]["bot"] = "lookout";
  const auto saved = post("alice", "/bots/mcp/save", fixed.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find(kWebClientSecret), std::string::npos);
  const auto reply = njson::parse(saved.body);
  EXPECT_EQ(reply["effect"], "confirmed");
  EXPECT_EQ(reply["result"]["name"], "docs");
  EXPECT_FALSE(reply["result"].contains("credential_key")) << saved.body;
  EXPECT_EQ(count("bot_mcp_assignment"), 3);
  EXPECT_EQ(sql("RETURN (SELECT VALUE tools FROM bot_mcp_assignment WHERE bot.name = 'herald')[0];")[0],
            njson::array());

  const auto listed = post("alice", "/bots/mcp/list", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find(kWebClientSecret), std::string::npos);
  EXPECT_EQ(listed.body.find("credential_key"), std::string::npos) << listed.body;
  const auto list = njson::parse(listed.body);
  EXPECT_EQ(list["redirect_prefix"], "https://app.example/bots/connections/callback/");
  EXPECT_FALSE(list.contains("redirect_error"));
  ASSERT_EQ(list["result"]["connections"].size(), 1U) << listed.body;
  EXPECT_EQ(list["result"]["connections"][0]["client_secret_stored"], true);
  EXPECT_EQ(list["result"]["assignments"].size(), 3U);

  // Removing one bot's assignment, then the connection with its secret.
  const auto one = post("alice", "/bots/mcp/remove", R"({"name":"docs","bot":"herald"})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(count("bot_mcp_assignment"), 2);
  const auto all = post("alice", "/bots/mcp/remove", R"({"name":"docs"})");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(njson::parse(all.body)["result"]["removed"], true);
  EXPECT_EQ(count("module_env WHERE group = 'mcp'"), 0);
}

njson use_tool(std::string_view tool, njson args) {
  return {{"name", "use_tool"}, {"arguments", {{"tool", tool}, {"module", "root"}, {"args", std::move(args)}}}};
}

// The official SDK client's use_tool: a saved connection is listed without
// its token, which sits in the secret store and in no audit row; refused
// addresses write nothing.
TEST_F(WebConnections, AnAgentManagesConnectionsThroughUseTool) {
  const njson calls = njson::array(
      {use_tool("bot_mcp_save", {{"name", "wiki"},
                                 {"url", "https://wiki.example/mcp"},
                                 {"bearer", "kvleak-s3cret-qwzmtrpx"},
                                 {"bot", "scout"}}),
       use_tool("bot_mcp_list", njson::object()),
       use_tool("bot_mcp_save",
                {{"name", "local"}, {"url", "http://127.0.0.1:9/mcp"}, {"bearer", "kvleak-t0ken-qwzmtrpx"}}),
       use_tool("bot_mcp_save",
                {{"name", "local"}, {"url", "http://docs.example/mcp"}, {"bearer", "kvleak-t0ken-qwzmtrpx"}}),
       use_tool("bot_mcp_remove", {{"name", "wiki"}})});
  const auto report = test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                                          {origin + "/mcp", "alice@example.org", "alice password", calls.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  const auto text = [&](std::size_t i) { return report["answers"][i][0]["content"][0]["text"].get<std::string>(); };
  ASSERT_EQ(report["answers"][0][0]["isError"], false) << report.dump();
  EXPECT_EQ(njson::parse(text(0))["name"], "wiki");
  EXPECT_EQ(njson::parse(text(1))["connections"][0]["name"], "wiki") << text(1);
  EXPECT_EQ(text(1).find("kvleak-s3cret-qwzmtrpx"), std::string::npos);
  EXPECT_NE(text(2).find(kPrivate), std::string::npos) << text(2);
  EXPECT_NE(text(3).find(kHttps), std::string::npos) << text(3);
  EXPECT_EQ(count("bot_mcp WHERE name = 'local'"), 0);
  EXPECT_EQ(report["answers"][4][0]["isError"], false) << report.dump();

  const auto audit = sql("SELECT * FROM mcp_audit;")[0];
  EXPECT_NE(audit.dump().find("bot_mcp_save"), std::string::npos);
  EXPECT_EQ(audit.dump().find("kvleak-s3cret-qwzmtrpx"), std::string::npos) << audit.dump();
  EXPECT_EQ(audit.dump().find("kvleak-t0ken-qwzmtrpx"), std::string::npos) << audit.dump();
  // Nor does the service's log hold a token or a client secret.
  const auto log = service->output();
  EXPECT_EQ(log.find("kvleak-s3cret-qwzmtrpx"), std::string::npos);
  EXPECT_EQ(log.find(kWebClientSecret), std::string::npos);
}

// While the connection exists, its token sits in the module's secret store.
TEST_F(WebConnections, ASavedTokenSitsInTheSecretStore) {
  const njson calls = njson::array({use_tool("bot_mcp_save", {{"name", "docs"},
                                                              {"url", "https://docs.example/mcp"},
                                                              {"bearer", "kvleak-s3cret-qwzmtrpx"},
                                                              {"bot", "scout"}})});
  const auto report = test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                                          {origin + "/mcp", "alice@example.org", "alice password", calls.dump()});
  ASSERT_EQ(report["answers"][0][0]["isError"], false) << report.dump();
  EXPECT_EQ(sql("RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = 'mcp_docs' AND group = 'mcp');")[0],
            "kvleak-s3cret-qwzmtrpx");
  EXPECT_EQ(post("alice", "/bots/mcp/remove", R"({"name":"docs"})").status, 200);
}

// Last: it replaces the module's remove function.
TEST_F(WebConnections, AFailureThatMayQuoteACredentialIsNotShown) {
  // A module whose remove function fails with a text that quotes a token.
  sql("DEFINE FUNCTION OVERWRITE fn::bot_mcp_remove($args: object) -> object "
      "{ THROW 'connection not found: refresh_token=abc'; } PERMISSIONS FULL;");
  EXPECT_EQ(post("alice", "/bots/mcp/remove", R"({"name":"docs"})").body,
            connection_refusal("The request was refused."));
  sql("DEFINE FUNCTION OVERWRITE fn::bot_mcp_remove($args: object) -> object "
      "{ THROW 'connection not found'; } PERMISSIONS FULL;");
  EXPECT_EQ(post("alice", "/bots/mcp/remove", R"({"name":"docs"})").body,
            connection_refusal("There is no connection of that name: it may have been removed."));
}

}  // namespace
}  // namespace kavro::oauth_sse
