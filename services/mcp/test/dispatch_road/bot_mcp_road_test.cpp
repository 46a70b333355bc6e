// The connection tools (bot_mcp_save, bot_mcp_list, bot_mcp_remove) reached
// through use_tool from the template's declarations, against the admission
// tests' module tree: a saved connection and its secrets, the address
// refusals before any write, a client secret stored after its row, and the
// audit rows, which never hold a token or a client secret.

#include <gtest/gtest.h>

#include "audit_call_world.hpp"
#include "bot_mcp/destination.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::shown;
using test::value_in;

// Both secrets are checked by searching for the whole string in dumped answers. Each is
// distinctive enough that ordinary text, such as the auth value "bearer", cannot match it.
constexpr std::string_view kBearer = "s3cret-bearer";
constexpr std::string_view kClientSecret = "cl1ent-s3cret";

// Calls one tool in the module kid and blocks until its coroutine finishes, so `context` only has
// to live as long as this call. A failure comes back as the result's error, which the tests either
// assert on or turn into text with `shown`.
audit::ToolResult use(const ServiceContext& context, std::string tool, njson args) {
  UseToolArgs call{std::move(tool), "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

// The setup runs once for the suite, so both tests share kid's database. Each test has to remove
// the connections it saves, because the other one counts rows across the whole module.
class BotMcpRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    // The declarations are only put on disk, with no projected row. use_tool serves such files to
    // administrators alone, which is why both tests call as one.
    for (const auto* tool : {"bot_mcp_save", "bot_mcp_list", "bot_mcp_remove"}) {
      const auto file = std::string("system/tools/") + tool + ".md";
      test::put_on_disk(w.kid, file, test::read_file(test::source_dir() / "module-template" / file));
    }
    value_in(w.kid,
             "CREATE bot SET name = 'Scout', key = 'scout', db_user = user:agent_bm, created_by = user:bm; "
             "RETURN true;");
  }
};

TEST_F(BotMcpRoad, SavesListsAndRemovesWithoutShowingASecret) {
  const auto& w = admission_world();
  // Each test has its own caller id, so reading the audit rows by that id leaves out the other
  // test's calls.
  const auto admin = test::root_user_context("bm_admin", true);
  const auto saved = use(admin, "bot_mcp_save",
                         {{"name", "docs"},
                          {"url", "https://docs.example/mcp"},
                          {"bearer", std::string(kBearer)},
                          {"bot", "scout"},
                          {"auth", "bearer"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(njson::parse(*saved)["name"], "docs");
  // The bearer is stored under "mcp_" plus the connection's name, so docs gives mcp_docs. A client
  // secret adds "_secret", as in mcp_wiki_secret below.
  EXPECT_EQ(
      value_in(w.kid, "RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = 'mcp_docs' AND group = 'mcp');"),
      std::string(kBearer));

  // A client secret is written after its row, by a statement of its own.
  const auto oauth = use(admin, "bot_mcp_save",
                         {{"name", "wiki"},
                          {"url", "https://wiki.example/mcp"},
                          {"auth", "oauth"},
                          {"client_id", "wiki-app"},
                          {"client_secret", std::string(kClientSecret)}});
  ASSERT_TRUE(oauth) << oauth.error();
  EXPECT_EQ(value_in(w.kid, "RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = 'mcp_wiki_secret');"),
            std::string(kClientSecret));

  const auto listed = use(admin, "bot_mcp_list", njson::object());
  ASSERT_TRUE(listed) << listed.error();
  // The raw answer is searched before parsing, so a secret under any key would be found.
  EXPECT_EQ(listed->find(kBearer), std::string::npos);
  EXPECT_EQ(listed->find(kClientSecret), std::string::npos);
  const auto rows = njson::parse(*listed);
  ASSERT_EQ(rows["connections"].size(), 2U) << *listed;
  EXPECT_EQ(rows["connections"][0]["name"], "docs");
  // Only docs was saved with a bot, so two connections give one assignment, and the listing for
  // scout below holds one connection.
  EXPECT_EQ(rows["assignments"].size(), 1U) << *listed;
  const auto for_bot = njson::parse(shown(use(admin, "bot_mcp_list", {{"bot", "scout"}})));
  EXPECT_EQ(for_bot["connections"].size(), 1U) << for_bot.dump();

  // With a bot given, only the assignment goes: removing docs by name alone still answers true
  // further down.
  EXPECT_EQ(njson::parse(shown(use(admin, "bot_mcp_remove", {{"name", "docs"}, {"bot", "scout"}})))["removed"], true);
  EXPECT_EQ(njson::parse(shown(use(admin, "bot_mcp_remove", {{"name", "wiki"}})))["removed"], true);
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT * FROM module_env WHERE name = 'mcp_wiki_secret');"), 0);
  EXPECT_EQ(njson::parse(shown(use(admin, "bot_mcp_remove", {{"name", "docs"}})))["removed"], true);

  const auto audit = test::audit_rows_of(w.kid, "bm_admin").dump();
  EXPECT_EQ(audit.find(kBearer), std::string::npos) << audit;
  EXPECT_EQ(audit.find(kClientSecret), std::string::npos) << audit;
  // Guards the two absence checks above, which an empty set of audit rows would also pass.
  EXPECT_NE(audit.find("bot_mcp_save"), std::string::npos) << audit;
}

TEST_F(BotMcpRoad, RefusedAddressesWriteNothing) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("bm_admin2", true);
  const std::string destination = "error: " + std::string(bot_mcp::kPrivateAddressRefused);
  const std::string https = "error: " + std::string(bot_mcp::kHttpsRequired);
  // The first row breaks both rules and expects the private address text, so that refusal takes
  // precedence over the https one. The last row shows that allow_private does not lift the https
  // requirement.
  const struct {
    njson args;
    std::string want;
  } cases[] = {
      {{{"name", "local"}, {"url", "http://127.0.0.1:9/mcp"}, {"bearer", "t"}}, destination},
      {{{"name", "local"}, {"url", "https://10.1.2.3/mcp"}, {"allow_private", false}}, destination},
      {{{"name", "local"}, {"url", "http://docs.example/mcp"}, {"bearer", "t"}}, https},
      {{{"name", "local"}, {"url", "http://docs.example/mcp"}, {"allow_private", true}}, https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(shown(use(admin, "bot_mcp_save", c.args)), c.want);
  }
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT * FROM bot_mcp WHERE name = 'local');"), 0);
  // Counts the whole group rather than one name, so a secret left behind by the other test would
  // fail here too.
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT * FROM module_env WHERE group = 'mcp');"), 0);

  // Without a url the stored one stays and nothing is checked.
  ASSERT_TRUE(use(admin, "bot_mcp_save", {{"name", "keep"}, {"url", "https://keep.example/mcp"}}));
  EXPECT_TRUE(use(admin, "bot_mcp_save", {{"name", "keep"}, {"enabled", false}}));
  // A leftover "keep" would make three connections where the other test expects two, should it run
  // later.
  EXPECT_TRUE(use(admin, "bot_mcp_remove", {{"name", "keep"}}));
}

}  // namespace
}  // namespace kavro::tool_kit
