// The pack tool through the built kavro_mcp: the official MCP SDK client
// calls use_tool with the template's pack declaration as an administrator
// and gets the tool's answers and refusals back.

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

namespace kavro::oauth_sse {
namespace {

using njson = nlohmann::json;

TEST(PackService, AnSdkClientListsPacksAndSeesTheToolsRefusals) {
  test::TempDir dir;
  // The root namespace is shared with other tests, so the second name keeps this test's database
  // apart.
  const test::TestDatabase where{"root", "packsvc1"};
  test::define_strict_database(where);
  test::load_kernel(where, dir.path());
  test::copy_template_declarations(dir.path());
  test::expect_ok(test::root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  test::add_account(where, "alice", "alice@example.org", "alice password");
  test::admit_root_account(where, "alice");
  // The plan below uses pack as an administrator, so the flag is set before the service starts and
  // the client signs in.
  test::expect_ok(test::root_sql(where, "UPDATE user:alice SET is_admin = true;"));

  const int port = test::free_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto env = test::service_env(dir.path(), port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = origin;
  env["MCP_OAUTH_CLIENT_ID"] = test::kAuthClient;
  // Declared after dir, so it is destroyed before the folder it runs in.
  test::ServiceProcess service(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.path().string());
  ASSERT_TRUE(service.wait_for("KAVRO MCP OAuth SSE server started")) << service.output();

  const auto use = [](njson args) {
    return njson{{"name", "use_tool"}, {"arguments", {{"tool", "pack"}, {"module", "root"}, {"args", args}}}};
  };
  // The position in this array is the index used by text and is_error below: 0 list, 1 credential,
  // 2 install, 3 remove, 4 credential with a token.
  const njson plan =
      njson::array({use({{"action", "list"}}), use({{"action", "credential"}}), use({{"action", "install"}}),
                    use({{"action", "remove"}, {"name", "ghost"}, {"mode", "Purge"}}),
                    use({{"action", "credential"}, {"token", "tok-not-wanted"}})});
  const auto report = test::run_node_peer("mcp-peer", "sdk-tool-calls.mjs",
                                          {origin + "/mcp", "alice@example.org", "alice password", plan.dump()});
  ASSERT_FALSE(report.contains("failure")) << report.dump() << service.output();

  // The first index is the plan's step and the second the answer within that step; each step here
  // is read at answer 0.
  const auto text = [&](int i) { return report["answers"][i][0]["content"][0]["text"].get<std::string>(); };
  const auto is_error = [&](int i) { return report["answers"][i][0]["isError"].get<bool>(); };
  ASSERT_FALSE(is_error(0)) << report.dump() << service.output();
  const auto listed = njson::parse(text(0));
  EXPECT_EQ(listed["action"], "list");
  // No pack has been installed in this new database, so the list is empty, and still an array
  // rather than null.
  EXPECT_EQ(listed["result"], njson::array());
  EXPECT_EQ(listed["schema_applied"], nullptr);
  ASSERT_FALSE(is_error(1)) << report.dump();
  // Compared as exact text: the name and mode left out of the call come back as explicit nulls.
  EXPECT_EQ(text(1), R"({"action":"credential","mode":null,"name":null,"result":{"connection":null,"legacy":false}})");
  EXPECT_TRUE(is_error(2));
  EXPECT_EQ(text(2), "pack: repository is required");
  // Mode names are case-sensitive, so "Purge" is refused. The answer speaks of the mode although
  // no pack called ghost was installed either.
  EXPECT_TRUE(is_error(3));
  EXPECT_EQ(text(3), "pack: mode is dry_run, detach, or purge");
  EXPECT_TRUE(is_error(4));
  // The same action succeeded at step 1 without a token, so it is the extra argument that is
  // refused.
  EXPECT_EQ(text(4), "Packs use a saved Git connection. Add it in Settings → Git.");
  const auto rows = test::expect_ok(test::root_sql(where, "SELECT VALUE inputs FROM mcp_audit WHERE tool = 'pack';"));
  // Searching the dump of all pack rows finds the token at any depth of the recorded inputs, so a
  // refused call must not leave it in the audit either.
  EXPECT_EQ(rows.dump().find("tok-not-wanted"), std::string::npos) << rows.dump();
}

}  // namespace
}  // namespace kavro::oauth_sse
