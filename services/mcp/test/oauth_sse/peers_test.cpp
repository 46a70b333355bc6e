// The built kavro_mcp against real clients: oauth4webapi through code,
// PKCE, refresh and revocation; Debian's chromium on the authorize page,
// the silent sign-in and the password change; and the official MCP SDK
// client finding its way from the 401 challenge to the tools.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "proc/process_runner.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using nlohmann::json;

// kavro_mcp over a database of its own with the kernel, its root module
// and three accounts: one that signs in, one that must set a new password,
// and one for the browser.
class LiveService : public ::testing::Test {
 protected:
  void SetUp() override { start(test::fresh_database()); }

  void start(test::TestDatabase database) {
    where = std::move(database);
    test::load_kernel(where, dir.path());
    test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
    test::add_account(where, "alice", "alice@example.org", "alice password");
    test::add_account(where, "bruno", "bruno@example.org", "bruno password");
    test::add_account(where, "rena", "rena@example.org", "temporary pw", true);

    port = test::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    app_origin = "http://127.0.0.1:" + std::to_string(test::free_port());
    auto env = test::service_env(dir.path(), port, where);
    env["KAVRO_PUBLIC_ORIGIN"] = origin;
    env["MCP_APP_ORIGIN"] = app_origin;
    env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
    service = std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env,
                                                     dir.path().string());
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
  }

  // One line of JSON from a node peer in tools/<folder>.
  json run_peer(std::string_view folder, std::string_view script, std::vector<std::string> args) {
    const auto tool = test::source_dir() / "tools" / folder;
    proc::Command cmd;
    cmd.program = "node";
    cmd.args = {(tool / script).string()};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    cmd.env = proc::base_environment();
    proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
    cmd.cwd = tool;
    cmd.timeout = std::chrono::seconds(180);
    auto out = proc::run(cmd);
    if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
    const auto line = out->out.substr(0, out->out.find('\n'));
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error("peer printed no report: " + out->out + out->err);
    return parsed;
  }

  test::TempDir dir;
  test::TestDatabase where;
  int port = 0;
  std::string origin;
  std::string app_origin;
  std::unique_ptr<test::ServiceProcess> service;
};

TEST_F(LiveService, Oauth4webapiRunsCodePkceRefreshAndRevocation) {
  const auto report = run_peer("oauth-peer", "oauth-flow.mjs", {origin, "alice@example.org", "alice password"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["discovered"], true);
  EXPECT_EQ(report["registered"], true);
  EXPECT_EQ(report["landed"], "http://127.0.0.1:9/callback");
  EXPECT_EQ(report["iss"], origin);
  EXPECT_EQ(report["access"], "kavro-at.");
  EXPECT_EQ(report["refresh"], "kavro-rt.");
  EXPECT_EQ(report["expires_in"], 3600);
  EXPECT_EQ(report["replay"], "invalid_grant");
  EXPECT_EQ(report["rotated"], true);
  EXPECT_EQ(report["revoked"], "ok");
  EXPECT_EQ(report["after_revocation"], "invalid_grant");
}

TEST_F(LiveService, ChromiumSignsInSilentlyAgainAndChangesAPassword) {
  const auto report = run_peer("oauth-peer", "browser-flow.mjs",
                               {origin, test::kAuthClient, app_origin, "bruno@example.org", "bruno password",
                                "rena@example.org", "temporary pw", "a brand new pw"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["title"], "Sign in · KAVRO");
  const json landed{{"at", app_origin + "/auth/callback"}, {"code", true}, {"state", "browser state"}, {"iss", origin}};
  EXPECT_EQ(report["first"], landed);
  EXPECT_EQ(report["second"], landed);
  EXPECT_EQ(report["second_statuses"], json::array({302}));
  EXPECT_EQ(report["reset_page"], "Set a new password");
  EXPECT_EQ(report["after_reset"], landed);
}

TEST_F(LiveService, TheSdkClientFindsItsWayFromTheChallengeToTheTools) {
  // Without a token the endpoint answers the challenge.
  const auto bare = test::http_call(port, test::HttpCall{"POST", "/mcp", {{"content-type", "application/json"}}, "{}"});
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(bare.headers.at("www-authenticate"), "Bearer resource_metadata=\"" + origin +
                                                     "/.well-known/oauth-protected-resource/mcp\", scope=\"" + origin +
                                                     "/mcp\"");

  const auto report = run_peer("mcp-peer", "sdk-oauth-client.mjs", {origin + "/mcp", "alice@example.org", "alice password"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["without_token"], "unauthorized");
  EXPECT_EQ(report["registered"], true);
  EXPECT_EQ(report["code"], true);
  EXPECT_EQ(report["state"], "sdk-state");
  EXPECT_EQ(report["iss"], origin);
  EXPECT_EQ(report["access"], "kavro-at.");
  EXPECT_EQ(report["session"], "yes");
  EXPECT_EQ(report["tools"], json::array({"query"}));
  EXPECT_EQ(report["refresh"], "AUTHORIZED");
  EXPECT_EQ(report["rotated"], true);
  // PKCE S256 and the resource went with the authorize request.
  for (const auto* name : {"code_challenge", "code_challenge_method", "resource", "state"}) {
    EXPECT_NE(std::find(report["authorize_params"].begin(), report["authorize_params"].end(), name),
              report["authorize_params"].end())
        << name;
  }
}

// The session's one tool through the SDK: listed alone under the instance
// key, run through admission and the audit row to the database, and a name
// the session does not list answered as the protocol's invalid params.
// The service with its registry in the root module's own database, as a
// deployment has it, so tool calls reach the root module.
class LiveRootService : public LiveService {
 protected:
  void SetUp() override {
    const test::TestDatabase root{"root", "peers"};
    test::define_strict_database(root);
    start(root);
    test::admit_root_account(where, "alice");
  }
};

TEST_F(LiveRootService, TheSdkClientRunsAQueryAndNothingElse) {
  const auto report = run_peer("mcp-peer", "sdk-query-client.mjs",
                               {origin + "/mcp", "alice@example.org", "alice password", "root",
                                "SELECT VALUE email FROM $auth;"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["tools"], json::array({"query"}));
  ASSERT_EQ(report["descriptions"].size(), 1u);
  EXPECT_EQ(report["descriptions"][0].get<std::string>().rfind("[KAVRO] ", 0), 0u) << report.dump();

  const auto& answer = report["answer"];
  EXPECT_EQ(answer["isError"], false) << report.dump() << service->output();
  ASSERT_EQ(answer["content"].size(), 1u) << report.dump();
  EXPECT_EQ(answer["content"][0]["type"], "text");
  EXPECT_EQ(json::parse(answer["content"][0]["text"].get<std::string>()), json::parse(R"([["alice@example.org"]])"));

  EXPECT_EQ(report["unlisted"]["code"], -32602) << report.dump();
  EXPECT_NE(report["unlisted"]["message"].get<std::string>().find("tool not found"), std::string::npos)
      << report.dump();

  const auto rows = test::expect_ok(
      test::root_sql(where, "SELECT tool, outcome, inputs FROM mcp_audit WHERE user = user:alice;"))[0];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "query");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["inputs"]["sql"], "SELECT VALUE email FROM $auth;");
}

}  // namespace
}  // namespace kavro::oauth_sse
