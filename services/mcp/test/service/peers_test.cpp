// The built kavro_mcp against real clients: oauth4webapi through code,
// PKCE, refresh and revocation; Debian's chromium on the authorize page,
// the silent sign-in and the password change; and the official MCP SDK
// client finding its way from the 401 challenge to the tools.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_provider_fake.hpp"
#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "kernel_fixture.hpp"
#include "mcp_endpoint/mcp_endpoint.hpp"
#include "node_peer.hpp"
#include "service_process.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

// kavro_mcp over a database of its own with the kernel, its root module
// and three accounts: one that signs in, one that must set a new password,
// and one for the browser.
class LiveService : public ::testing::Test {
 protected:
  void SetUp() override { start(test::fresh_database()); }

  void start(test::TestDatabase database) {
    where = std::move(database);
    test::load_kernel(where, dir.path());
    // The root publishes the built-in tools the way a fresh module does: by
    // the template's declaration files, read from disk by an administrator
    // (no watcher runs here).
    test::copy_template_declarations(dir.path());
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
    for (const auto& [name, value] : extra_env) env[name] = value;
    service =
        std::make_unique<test::ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
    ASSERT_TRUE(service->wait_for("KAVRO MCP OAuth SSE server started")) << service->output();
  }

  // One line of JSON from a node peer in tools/<folder>.
  njson run_peer(std::string_view folder, std::string_view script, std::vector<std::string> args) {
    return test::run_node_peer(folder, script, std::move(args));
  }

  test::TempDir dir;
  test::TestDatabase where;
  std::map<std::string, std::string> extra_env;  // further settings of the service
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
  const njson landed{
      {"at", app_origin + "/auth/callback"}, {"code", true}, {"state", "browser state"}, {"iss", origin}};
  EXPECT_EQ(report["first"], landed);
  EXPECT_EQ(report["second"], landed);
  EXPECT_EQ(report["second_statuses"], njson::array({302}));
  EXPECT_EQ(report["reset_page"], "Set a new password");
  EXPECT_EQ(report["after_reset"], landed);
}

TEST_F(LiveService, TheSdkClientFindsItsWayFromTheChallengeToTheTools) {
  // Without a token the endpoint answers the challenge.
  const auto bare = test::http_call(port, test::HttpCall{"POST", "/mcp", {{"content-type", "application/json"}}, "{}"});
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(njson::parse(bare.body, nullptr, false).value("error_description", ""), mcp_endpoint::kNoTokenReason)
      << bare.body;
  EXPECT_EQ(bare.headers.at("www-authenticate"), "Bearer resource_metadata=\"" + origin +
                                                     "/.well-known/oauth-protected-resource/mcp\", scope=\"" + origin +
                                                     "/mcp\"");

  const auto report =
      run_peer("mcp-peer", "sdk-oauth-client.mjs", {origin + "/mcp", "alice@example.org", "alice password"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["without_token"], "unauthorized");
  EXPECT_EQ(report["registered"], true);
  EXPECT_EQ(report["code"], true);
  EXPECT_EQ(report["state"], "sdk-state");
  EXPECT_EQ(report["iss"], origin);
  EXPECT_EQ(report["access"], "kavro-at.");
  EXPECT_EQ(report["session"], "yes");
  EXPECT_EQ(report["tools"], njson::array({"find_tools", "query", "use_tool"}));
  EXPECT_EQ(report["refresh"], "AUTHORIZED");
  EXPECT_EQ(report["rotated"], true);
  // PKCE S256 and the resource went with the authorize request.
  for (const auto* name : {"code_challenge", "code_challenge_method", "resource", "state"}) {
    EXPECT_NE(std::find(report["authorize_params"].begin(), report["authorize_params"].end(), name),
              report["authorize_params"].end())
        << name;
  }
}

// A client handed a token rather than signing in itself (the MCP
// Inspector's proxy is one) works with a token that stands, and shows why
// one that does not is refused: it has no sign-in to follow the challenge
// with, so the answer's body is all it reports.
TEST_F(LiveService, AClientGivenABearerHeaderWorksAndIsToldWhyARefusedOneFails) {
  const auto report =
      run_peer("mcp-peer", "sdk-bearer-header.mjs", {origin + "/mcp", "alice@example.org", "alice password"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["tools"], njson::array({"find_tools", "query", "use_tool"}));
  const auto refused = report.value("refused", "");
  EXPECT_NE(refused.find("Error POSTing to endpoint: {"), std::string::npos) << refused;
  EXPECT_NE(refused.find(std::string(mcp_endpoint::kRefusedTokenReason)), std::string::npos) << refused;
}

// The session's tools through the SDK: listed under the instance key, a
// query run through admission and the audit row to the database, and a name
// the session does not list answered as the protocol's invalid params.
// The service with its registry in the root module's own database, as a
// deployment has it, so tool calls reach the root module.
class LiveRootService : public LiveService {
 protected:
  void SetUp() override {
    // A stage of its own for each test: the root namespace is shared.
    static int tests = 0;
    const test::TestDatabase root{"root", "peers" + std::to_string(++tests)};
    test::define_strict_database(root);
    start(root);
    test::admit_root_account(where, "alice");
  }
};

TEST_F(LiveRootService, TheSdkClientRunsAQueryAndNoUnlistedTool) {
  const auto report =
      run_peer("mcp-peer", "sdk-query-client.mjs",
               {origin + "/mcp", "alice@example.org", "alice password", "root", "SELECT VALUE email FROM $auth;"});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["tools"], njson::array({"find_tools", "query", "use_tool"}));
  ASSERT_EQ(report["descriptions"].size(), 3u);
  for (const auto& d : report["descriptions"]) EXPECT_EQ(d.get<std::string>().rfind("[root] ", 0), 0u) << d;

  const auto& answer = report["answer"];
  EXPECT_EQ(answer["isError"], false) << report.dump() << service->output();
  ASSERT_EQ(answer["content"].size(), 1u) << report.dump();
  EXPECT_EQ(answer["content"][0]["type"], "text");
  EXPECT_EQ(njson::parse(answer["content"][0]["text"].get<std::string>()), njson::parse(R"([["alice@example.org"]])"));

  EXPECT_EQ(report["unlisted"]["code"], -32602) << report.dump();
  EXPECT_NE(report["unlisted"]["message"].get<std::string>().find("tool not found"), std::string::npos)
      << report.dump();

  const auto rows =
      test::expect_ok(test::root_sql(where, "SELECT tool, outcome, inputs FROM mcp_audit WHERE user = user:alice;"))[0];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "query");
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[0]["inputs"]["sql"], "SELECT VALUE email FROM $auth;");
}

// A query the SDK client cancels while the database sleeps in its first
// statement: the service drops its database connection, so the statement
// after the sleep never runs, while the same write uncancelled does.
TEST_F(LiveRootService, AQueryTheSdkClientCancelsRunsNoLaterStatement) {
  const std::string control = "control_Qwkzvp_cancel_road";
  const std::string marker = "cancelled_Qwkzvp_sleep_road";
  auto query = [](std::string sql) {
    return njson{{"name", "query"}, {"arguments", {{"module", "root"}, {"sql", std::move(sql)}}}};
  };
  njson plan = njson::array({
      query("UPDATE user:alice SET name = '" + control + "';"),
      query("RETURN sleep(20s); UPDATE user:alice SET name = '" + marker + "';"),
  });
  // Well after the call went out: a loaded machine took past 800 ms to
  // send it, and a call cancelled before it reached the database leaves
  // nothing for the front to stop.
  plan[1]["cancelAfterMs"] = 5000;
  // An administrator, so the write is allowed and its absence means something.
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  const auto stopped = test::db_front_stopped_queries();
  const auto report =
      run_peer("mcp-peer", "sdk-tool-calls.mjs", {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["answers"][0][0]["isError"], false) << report.dump();
  EXPECT_EQ(report["answers"][1][0]["cancelled"], true) << report.dump();

  // Once the front has stopped the query at the end of the sleep, the second
  // statement can no longer run.
  ASSERT_TRUE(test::wait_for_db_front_stopped_query(stopped)) << service->output();
  const auto rows = test::expect_ok(test::root_sql(
      where, "SELECT outcome, error FROM mcp_audit WHERE user = user:alice AND inputs.sql CONTAINS 'sleep(20s)';"))[0];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_NE(rows[0].value("error", njson()).dump().find("tool call cancelled"), std::string::npos) << rows.dump();
  const auto names = test::expect_ok(test::root_sql(where, "SELECT VALUE name FROM user:alice;"))[0];
  EXPECT_EQ(names, njson::array({control})) << service->output();
}

// The same query dropped by the SDK client instead of cancelled: it closes
// its connections mid-call and says nothing more, no cancel and no end of
// its MCP session. The call's database work stops as on a cancel.
TEST_F(LiveRootService, AQueryWhoseClientDropsItRunsNoLaterStatement) {
  const std::string marker = "dropped_Qwkzvp_sleep_road";
  njson plan = njson::array({njson{
      {"name", "query"},
      {"arguments", {{"module", "root"}, {"sql", "RETURN sleep(20s); UPDATE user:alice SET name = '" + marker + "';"}}},
      {"dropAfterMs", 5000}}});  // well after it went out, as for the cancel
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true, name = 'Alice';"));
  const auto stopped = test::db_front_stopped_queries();
  const auto report =
      run_peer("mcp-peer", "sdk-tool-calls.mjs", {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  EXPECT_EQ(report["answers"][0][0]["dropped"], true) << report.dump();

  // The audit row closes once the service has stopped the call.
  njson rows;
  for (int i = 0; i < 200; ++i) {
    rows = test::expect_ok(test::root_sql(
        where,
        "SELECT outcome, error FROM mcp_audit WHERE user = user:alice AND inputs.sql CONTAINS 'sleep(20s)' "
        "AND outcome != 'open';"))[0];
    if (!rows.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(rows.size(), 1u) << rows.dump() << service->output();
  EXPECT_NE(rows[0].value("error", njson()).dump().find("tool call cancelled"), std::string::npos) << rows.dump();
  // Once the front has stopped the query at the end of the sleep, the second
  // statement can no longer run.
  ASSERT_TRUE(test::wait_for_db_front_stopped_query(stopped)) << service->output();
  const auto names = test::expect_ok(test::root_sql(where, "SELECT VALUE name FROM user:alice;"))[0];
  EXPECT_EQ(names, njson::array({"Alice"})) << service->output();
}

// The file tools through the SDK: reached only through use_tool, each call
// run in process in its own audited handler; a file tool called by name is
// not found.
TEST_F(LiveRootService, TheSdkClientReachesTheFileToolsThroughUseTool) {
  namespace stdfs = std::filesystem;
  // An administrator: grants are the file tools' own tests' concern.
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  const stdfs::path root = dir.path();
  auto put = [&](const std::string& path, const std::string& text) {
    stdfs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << text;
  };
  put("notes/target.md", "already here\n");
  put("bin/run.sh", "#!/bin/sh\necho one\n");
  stdfs::permissions(root / "bin/run.sh", stdfs::perms(0755), stdfs::perm_options::replace);
  for (const auto* path : {"tree/d.md", "tree/a/x.md", "tree/a/b/y.md", "tree/a/b/c/z.md", "tree/e/w.md"}) {
    put(path, "leaf\n");
  }
  stdfs::create_directories(root / "empty");

  auto use = [](std::string tool, njson args) {
    return njson{{"name", "use_tool"}, {"arguments", {{"tool", std::move(tool)}, {"module", "root"}, {"args", args}}}};
  };
  njson plan = njson::array({
      njson{{"name", "find_tools"}, {"arguments", {{"query", "read_file_section"}}}},
      use("create_file", {{"path", "notes/a.md"}, {"body", "hello from the sdk\n"}}),
      use("read_file_section", {{"path", "notes/a.md"}, {"start", 0}, {"count", 20}}),
      use("edit_file", {{"path", "bin/run.sh"}, {"old_text", "one"}, {"new_text", "two"}}),
      use("move_file", {{"from_path", "notes/a.md"}, {"to_path", "notes/target.md"}}),
      use("delete_file", {{"path", "notes/target.md"}}),
      use("list_directory", {{"path", "tree"}, {"depth", 3}, {"limit", 2}}),
      use("delete_directory", {{"path", "empty"}}),
      use("links", {{"path", "notes/a.md"}}),
      njson{{"name", "read_file_section"}, {"arguments", {{"module", "root"}, {"path", "notes/a.md"}}}},
  });
  plan[6]["follow"] = "after";
  plan[7]["follow"] = "revision";
  const auto report =
      run_peer("mcp-peer", "sdk-tool-calls.mjs", {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();

  std::vector<std::string> listed;
  for (const auto& t : report["tools"]) {
    listed.push_back(t["name"]);
    EXPECT_EQ(t["description"].get<std::string>().rfind("[root] ", 0), 0u) << t;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"find_tools", "query", "use_tool"}));

  const auto& answers = report["answers"];
  auto text = [&](std::size_t step, std::size_t n = 0) {
    const auto& a = answers[step][n];
    return a.contains("content") ? a["content"][0]["text"].get<std::string>() : a.dump();
  };
  auto ok = [&](std::size_t step, std::size_t n = 0) {
    EXPECT_EQ(answers[step][n]["isError"], false) << step << ": " << text(step, n);
    return njson::parse(text(step, n), nullptr, false);
  };

  // find_tools lists what the root's projection rows declare; no watcher
  // projected the files here, so it finds nothing, while use_tool reads an
  // administrator's own tool files from disk.
  const auto found = ok(0);
  ASSERT_TRUE(found.is_array() && !found.empty()) << text(0);
  EXPECT_EQ(found[0]["kind"], "miss");
  EXPECT_EQ(found[0]["module"], "root");

  EXPECT_EQ(ok(1)["path"], "notes/a.md");
  EXPECT_TRUE(stdfs::exists(root / "notes/a.md"));
  EXPECT_NE(text(2).find("hello from the sdk"), std::string::npos) << text(2);

  (void)ok(3);
  const auto mode = stdfs::status(root / "bin/run.sh").permissions() & stdfs::perms::all;
  EXPECT_EQ(mode, stdfs::perms(0755));
  std::ifstream edited(root / "bin/run.sh");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "#!/bin/sh\necho two\n");

  EXPECT_EQ(answers[4][0]["isError"], true);
  EXPECT_EQ(text(4), "move_file: destination already exists: notes/target.md");
  EXPECT_TRUE(stdfs::exists(root / "notes/a.md"));

  EXPECT_EQ(ok(5)["canonical_status"], "deleted");
  EXPECT_FALSE(stdfs::exists(root / "notes/target.md"));

  // Two walked entries a page, breadth first; every page but the last hands
  // on an opaque cursor.
  std::vector<std::string> walked;
  const auto& pages = answers[6];
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const auto page = ok(6, n);
    for (const auto& e : page["entries"]) walked.push_back(e["path"]);
    const bool last = n + 1 == pages.size();
    EXPECT_EQ(page["truncated"], !last) << page;
    if (!last) {
      EXPECT_TRUE(page["after"].is_string()) << page;
      EXPECT_EQ(page["after"].get<std::string>().find("tree/"), std::string::npos)
          << page;  // absence-marker: structural (an opaque cursor)
    }
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"tree/a", "tree/d.md", "tree/e", "tree/a/b", "tree/a/x.md", "tree/e/w.md",
                                              "tree/a/b/c", "tree/a/b/y.md"}));
  EXPECT_EQ(pages.size(), 4u);

  ASSERT_EQ(answers[7].size(), 2u);
  EXPECT_EQ(ok(7, 0)["empty"], true);
  EXPECT_EQ(ok(7, 1)["canonical_status"], "committed");
  EXPECT_FALSE(stdfs::exists(root / "empty"));

  const auto links = ok(8);
  EXPECT_TRUE(links.contains("outlinks")) << links;

  EXPECT_EQ(answers[9][0]["code"], -32602) << answers[9];
  EXPECT_NE(answers[9][0]["message"].get<std::string>().find("tool not found"), std::string::npos);

  // One row for find_tools' search; one for each use_tool call and one for
  // the file tool it ran; none for the tool not found.
  const auto rows = test::expect_ok(
      test::root_sql(where, "SELECT tool, count() AS calls FROM mcp_audit WHERE user = user:alice GROUP BY tool;"))[0];
  std::map<std::string, int> calls;
  for (const auto& row : rows) calls[row["tool"]] = row["calls"];
  const std::map<std::string, int> want{
      {"find_tools", 1}, {"use_tool", 12},   {"create_file", 1},    {"read_file_section", 1}, {"edit_file", 1},
      {"move_file", 1},  {"delete_file", 1}, {"list_directory", 4}, {"delete_directory", 2},  {"links", 1}};
  EXPECT_EQ(calls, want) << rows.dump();
}

// Semantic file search through the SDK: the root module's File search is
// bound to a Gemini fake (the service reaches it through the operator's
// base address); the files come back ranked by the fake's vectors, and the
// same call again is answered from the vector cache.
class LiveSemanticSearch : public LiveRootService {
 protected:
  void SetUp() override {
    extra_env["KAVRO_AI_GEMINI_BASE"] = provider.gemini_base();
    LiveRootService::SetUp();
  }
  test::EmbeddingProviderFake provider;
};

TEST_F(LiveSemanticSearch, TheSdkClientFindsFilesByMeaning) {
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  const std::pair<std::string, std::string> files[] = {
      {"alpha", "the quick brown fox"}, {"beta", "alpha beta"}, {"gamma", "beta words only"}};
  // The vectors were computed in the space File search is selected with.
  const auto space = test::embedding_space_of("gemini", provider.gemini_base(), "text-embedding-004");
  for (const auto& [name, body] : files) {
    test::expect_ok(test::root_sql(
        where, "LET $n = CREATE ONLY repo_node SET dir = 'docs/', name = " + test::sql_text(name) +
                   ", file_type = 'md', body_len = " + std::to_string(body.size()) +
                   ", properties = {}; UPDATE type::record('repo_node_body', record::id($n.id)) MERGE { body: " +
                   test::sql_text(body) + ", properties: {}, embedding_body: " + njson(test::word_vector(body)).dump() +
                   ", embedding_space: " + space.dump() + " };"));
  }
  test::save_ai_connection(where, "gem1", "gemini", provider.gemini_base(), "gem-key");
  test::select_embedding_feature(where, "root", std::nullopt, "gem1", "gemini", provider.gemini_base(),
                                 "text-embedding-004");

  const njson call{{"name", "use_tool"},
                   {"arguments",
                    {{"tool", "search_files"},
                     {"module", "root"},
                     {"args", {{"fields", {"path"}}, {"semantic_query", "beta words only"}, {"limit", 2}}}}}};
  const auto report =
      run_peer("mcp-peer", "sdk-tool-calls.mjs",
               {origin + "/mcp", "alice@example.org", "alice password", njson::array({call, call}).dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service->output();
  for (std::size_t step = 0; step < 2; ++step) {
    const auto& answer = report["answers"][step][0];
    ASSERT_EQ(answer["isError"], false) << answer.dump() << service->output();
    const auto rows = njson::parse(answer["content"][0]["text"].get<std::string>());
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["path"], "docs/gamma.md");
    EXPECT_EQ(rows[1]["path"], "docs/beta.md");
  }
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_EQ(provider.requests()[0].target, "/v1beta/models/text-embedding-004:embedContent");
  EXPECT_EQ(provider.requests()[0].header("x-goog-api-key"), "gem-key");
}

// find_tools through the SDK: with the root's File search bound to the fake
// the root's declared tools come back ranked, the exact name first; a module
// without a binding answers the substring listing, and a query matching
// nothing the miss row.
TEST_F(LiveSemanticSearch, TheSdkClientFindsToolsByMeaning) {
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  test::project_template_declarations(where);
  const njson unbound{{"name", "find_tools"}, {"arguments", {{"query", "read_file_section"}}}};
  const njson missing{{"name", "find_tools"}, {"arguments", {{"query", " Nothing Declares This "}}}};
  const auto before =
      run_peer("mcp-peer", "sdk-tool-calls.mjs",
               {origin + "/mcp", "alice@example.org", "alice password", njson::array({unbound, missing}).dump()});
  ASSERT_FALSE(before.contains("failure")) << before.dump() << service->output();
  auto rows_of = [&](const njson& report, std::size_t step) {
    const auto& answer = report["answers"][step][0];
    EXPECT_EQ(answer["isError"], false) << answer.dump();
    return njson::parse(answer["content"][0]["text"].get<std::string>(), nullptr, false);
  };
  const auto listed = rows_of(before, 0);
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed;
  EXPECT_EQ(listed[0]["name"], "read_file_section");
  EXPECT_FALSE(listed[0].contains("score"));
  const auto missed = rows_of(before, 1);
  ASSERT_TRUE(missed.is_array() && !missed.empty()) << missed;
  EXPECT_EQ(missed[0], (njson{{"kind", "miss"},
                              {"query", "nothing declares this"},
                              {"detail", "No tool matched. List them with find_tools and no query."},
                              {"module", "root"}}));
  EXPECT_EQ(provider.count(), 0u);

  test::save_ai_connection(where, "gem1", "gemini", provider.gemini_base(), "gem-key");
  test::select_embedding_feature(where, "root", std::nullopt, "gem1", "gemini", provider.gemini_base(),
                                 "text-embedding-004");
  const njson ranked_call{{"name", "find_tools"}, {"arguments", {{"query", "read_file_section"}, {"limit", 5}}}};
  const auto after =
      run_peer("mcp-peer", "sdk-tool-calls.mjs",
               {origin + "/mcp", "alice@example.org", "alice password", njson::array({ranked_call}).dump()});
  ASSERT_FALSE(after.contains("failure")) << after.dump() << service->output();
  const auto ranked = rows_of(after, 0);
  ASSERT_TRUE(ranked.is_array()) << ranked;
  ASSERT_EQ(ranked.size(), 5u) << ranked;
  EXPECT_EQ(ranked[0]["name"], "read_file_section");
  for (const auto& row : ranked) {
    EXPECT_TRUE(row.contains("score")) << row;
    EXPECT_EQ(row["module"], "root");
  }
  for (std::size_t i = 2; i < ranked.size(); ++i) {
    EXPECT_LE(ranked[i]["score"].get<double>(), ranked[i - 1]["score"].get<double>()) << ranked;
  }
  // The query and every declared tool in one embedding request.
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_EQ(provider.requests()[0].target, "/v1beta/models/text-embedding-004:batchEmbedContents");
}

// The account facts are read again on every call, however the service and
// the database front keep sessions between calls: a disabled account, a
// changed key generation and a revoked grant are refused on the very next
// call, over the same MCP session and connection that just succeeded.
TEST_F(LiveRootService, TheVeryNextCallAfterAnAccountChangeIsRefused) {
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));
  std::filesystem::create_directories(dir.path() / "notes");
  std::ofstream(dir.path() / "notes" / "n.md") << "next call\n";
  njson signed_in;
  std::optional<test::HttpConnection> conn;
  std::string session;
  int id = 0;
  auto post = [&](const njson& message) {
    test::HttpCall c;
    c.method = "POST";
    c.target = "/mcp";
    c.headers = {{"content-type", "application/json"},
                 {"accept", "application/json, text/event-stream"},
                 {"authorization", "Bearer " + signed_in["access_token"].get<std::string>()}};
    if (!session.empty()) {
      c.headers.emplace_back("mcp-session-id", session);
      c.headers.emplace_back("mcp-protocol-version", "2025-06-18");
    }
    c.body = message.dump();
    return c;
  };
  // A token of its own, and an MCP session on a connection of its own.
  auto sign_in = [&] {
    signed_in = run_peer("mcp-peer", "sdk-sign-in.mjs", {origin + "/mcp", "alice@example.org", "alice password"});
    ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
    conn.emplace(port);
    session.clear();
    const auto opened = conn->call(post({{"jsonrpc", "2.0"},
                                         {"id", 0},
                                         {"method", "initialize"},
                                         {"params",
                                          {{"protocolVersion", "2025-06-18"},
                                           {"capabilities", njson::object()},
                                           {"clientInfo", {{"name", "next-call"}, {"version", "1"}}}}}}));
    ASSERT_EQ(opened.status, 200) << opened.body;
    session = opened.headers.at("mcp-session-id");
  };
  auto read = [&] {
    return conn->call(post({{"jsonrpc", "2.0"},
                            {"id", ++id},
                            {"method", "tools/call"},
                            {"params",
                             {{"name", "use_tool"},
                              {"arguments",
                               {{"tool", "read_file_section"},
                                {"module", "root"},
                                {"args", {{"path", "notes/n.md"}, {"start", 0}, {"count", 5}}}}}}}}));
  };
  auto succeeded = [](const test::HttpAnswer& a) {
    return a.status == 200 &&
           a.body.find("next call") != std::string::npos &&  // absence-marker: structural (a fixed text)
           a.body.find(R"("isError":false)") != std::string::npos;
  };
  auto sql = [&](const char* text) { return [&, text] { test::expect_ok(test::root_sql(where, text)); }; };
  // The grant is revoked as a client revokes it: its refresh token at the
  // revocation endpoint.
  auto revoke_grant = [&] {
    ASSERT_TRUE(signed_in["refresh_token"].is_string() && signed_in["client_id"].is_string()) << signed_in.dump();
    test::HttpCall c;
    c.method = "POST";
    c.target = "/revoke";
    c.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    c.body = "client_id=" + signed_in["client_id"].get<std::string>() +
             "&token=" + signed_in["refresh_token"].get<std::string>();
    const auto revoked = test::http_call(port, c);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::function<void()> undo;  // what lets the account sign in again, if anything must
  };
  const Change changes[] = {
      {"disabled account", sql("UPDATE user:alice SET enabled = false;"), sql("UPDATE user:alice SET enabled = true;")},
      {"changed key generation", sql("UPDATE user:alice SET key_epoch += 1;"), nullptr},
      {"revoked grant", revoke_grant, nullptr},
  };
  sign_in();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    if (session.empty()) sign_in();
    // Twice, so the second call runs on whatever the first one left kept.
    for (int i = 0; i < 2; ++i) {
      const auto ok = read();
      ASSERT_TRUE(succeeded(ok)) << ok.status << " " << ok.body << service->output();
    }
    change.apply();
    const auto refused = read();
    EXPECT_FALSE(succeeded(refused)) << refused.body;
    EXPECT_EQ(refused.body.find("next call"), std::string::npos)
        << refused.body;  // absence-marker: structural (a fixed text)
    // A refused request's body is never read, so the service closes the
    // connection after its answer.
    conn.emplace(port);
    // Each change ends the token for good (an account enabled again
    // included): the next one signs in again.
    if (change.undo) change.undo();
    session.clear();
  }
}

}  // namespace
}  // namespace kavro::oauth_sse
