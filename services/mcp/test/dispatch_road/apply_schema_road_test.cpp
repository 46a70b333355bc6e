// apply_schema reached through use_tool from the template's declaration, over
// the admission tests' module tree: the refusals every road makes before the
// module's schema is touched, the audit row of a call, and the three roads
// (apply, migration, inventory page) over a schema project put in kid's system
// folder and applied to kid's database with the schema-sync stand-in.

#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit_call_world.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"
#include "source_dir.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::shown;

// Builds the use_tool request for kid and runs the coroutine to completion. Refusals come back in
// the ToolResult, so callers pass it to shown() to compare the text or test it for success before
// reading the reply.
audit::ToolResult apply_call(const ServiceContext& context, njson args) {
  UseToolArgs call{"apply_schema", "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

class ApplySchemaRoad : public ::testing::Test {
 protected:
  // Runs once for the suite and writes into the shared admission tree. The derived fixture
  // inherits it, so its tests find the tool declared as well.
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    const auto declaration = test::read_file(test::source_dir() / "module-template/system/tools/apply_schema.md");
    test::put_on_disk(w.kid, "system/tools/apply_schema.md", declaration);
  }
};

TEST_F(ApplySchemaRoad, RefusesBeforeTheSchemaIsTouched) {
  const auto& w = admission_world();
  const auto member = test::root_user_context("as_member", false);
  // This gives the member an account inside kid, linked by root_subject and the module's
  // incarnation. The call then gets as far as the administrator check and is refused there.
  test::make_local_user(
      w.kid, "as_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:as_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  EXPECT_EQ(shown(test::run_builtin(member, "apply_schema", {{"module", "kid"}})),
            "error: apply_schema: administrator_required: your admitted account must administer this module");

  const auto admin = test::root_user_context("as_admin", true);
  // The expected strings are compared whole, so a changed wording or error code must be changed
  // here too. The rows omit module, since apply_call already names kid.
  const struct {
    njson args;
    std::string expected;
  } cases[] = {
      {{{"confirm", "abc"}}, "error: apply_schema: migration_required: confirm requires a migration ID"},
      {{{"inventory", true}, {"migration", "m1"}},
       "error: apply_schema: inventory_operands: inventory cannot be combined with migration or confirm"},
      {{{"offset", 3}}, "error: apply_schema: inventory_required: paging operands require inventory:true"},
      {{{"inventory", true}, {"limit", 65}},
       "error: apply_schema: schema_inventory: inconclusive: page exceeds inventory bounds (limit 1..64, offset "
       "0..8192)"},
      {{{"inventory", true}, {"offset", 2}},
       "error: apply_schema: schema_inventory: inconclusive: later pages require the preceding fingerprint"},
      {{{"inventory", true}, {"fingerprint", "ABC"}},
       "error: apply_schema: schema_inventory: inconclusive: invalid preceding fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(shown(apply_call(admin, c.args)), c.expected);
  }
  // The admission tree's modules carry no schema folder: the static guards
  // refuse, with the coded prefix in place of the pipeline's.
  const auto applied = shown(apply_call(admin, njson::object()));
  // This holds only while kid has no schema folder, which is why the project fixture below removes
  // its own after each test.
  EXPECT_TRUE(applied.starts_with("error: apply_schema: refused: schema apply: the schema directory is missing ("))
      << applied;
  EXPECT_TRUE(applied.ends_with("). Apply stopped before the static checks.")) << applied;

  bool recorded = false;
  for (auto& row : test::audit_rows_of(w.kid, "as_admin")) {
    // The match is on the confirm value of the first refused row, so the audit row must carry the
    // inputs as the caller sent them.
    if (row["tool"] == "apply_schema" && row["inputs"]["confirm"] == "abc") recorded = true;
  }
  EXPECT_TRUE(recorded);
}

// kid's system folder holds a schema project for the length of one test; what the
// test applied stays in kid's database (names are the tests' own).
class ApplySchemaProject : public ApplySchemaRoad {
 protected:
  // The paths in the TOML file are relative to the system folder, not to the folder the file lies
  // in: database/schema there is system/database/schema on disk. as_book gives every test at least
  // one definition to apply.
  void SetUp() override {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/database/deruvudira.toml",
                      "[project]\nschema = \"database/schema\"\nseed = \"database/seed\"\n"
                      "setup = \"database/setup.surql\"\n");
    test::put_on_disk(w.kid, "system/database/schema/010_tables/as_book.surql",
                      "DEFINE TABLE as_book SCHEMAFULL PERMISSIONS FULL COMMENT 'books';\n"
                      "DEFINE FIELD title ON as_book TYPE string COMMENT 'title';\n");
  }
  // Only the project folder and the pack lock go here. A test that writes elsewhere, such as under
  // system/packs, has to clean up itself. Removing a lock that was never written is harmless, as
  // std::filesystem::remove just returns false for an absent path.
  void TearDown() override {
    std::filesystem::remove_all(admission_world().folder_of(admission_world().kid) / "system/database");
    std::filesystem::remove(admission_world().folder_of(admission_world().kid) / "system/pack-lock.json");
  }

  // Asks the database itself which tables exist, so the tests do not rely on what the apply
  // reports about its own work.
  static njson tables() { return test::value_in(admission_world().kid, "INFO FOR DB;")["tables"]; }
  // The reply of a call that must succeed, parsed.
  static njson applied(const ServiceContext& admin, njson args) {
    // A fatal assertion cannot be used in a function that returns a value, so a failed call is
    // recorded and a null value returned. Calling value() on that null throws, which also ends the
    // test as failed.
    auto result = apply_call(admin, std::move(args));
    EXPECT_TRUE(result) << shown(result);
    return result ? njson::parse(*result) : njson();
  }

  // As fixture members, both settings are in place before SetUp runs and last until after
  // TearDown.
  test::ScopedEnv deruvudira{"DERUVUDIRA_BINARY", std::string(DERUVUDIRA_PROGRAM)};
  test::ScopedEnv attended{"KAVRO_ATTENDED_MIGRATION", std::nullopt};
};

TEST_F(ApplySchemaProject, AppliesAndAnswersInByteOrder) {
  const auto admin = test::root_user_context("as_apply_admin", true);
  const auto reply = apply_call(admin, {{"module", "kid"}});
  ASSERT_TRUE(reply) << shown(reply);
  // Members are in byte order, so nothing may stand between applied and module. A bots member
  // would sort there, so this prefix also says that no bots were reported.
  EXPECT_TRUE(reply->starts_with(R"({"applied":true,"module":"kid")")) << *reply;
  // nlohmann::json keeps object keys sorted and dump() without an indent adds no whitespace, so
  // parsing and dumping gives back the same text only if the reply already had that form.
  EXPECT_EQ(*reply, njson::parse(*reply).dump()) << "compact, members in byte order";
  EXPECT_TRUE(tables().contains("as_book"));
}

// A definition the database cannot parse, through the schema-sync
// stand-in's own output: the file and the position of the error, then the
// dry-run's advice; nothing is applied.
TEST_F(ApplySchemaProject, ASyntaxErrorNamesTheFileAndItsPosition) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("as_syntax_admin", true);
  // The first statement is valid and the stray brackets are on the second line, which is where the
  // 2 in the expected position comes from. The column after it is not pinned down.
  test::put_on_disk(w.kid, "system/database/schema/030_as_broken.surql",
                    "DEFINE TABLE as_broken SCHEMAFULL PERMISSIONS FULL COMMENT 'broken';\n"
                    "DEFINE FIELD title ON as_broken TYPE string COMMENT 'title' ((;\n");
  const auto got = shown(apply_call(admin, {{"module", "kid"}}));
  const std::string head =
      "error: apply_schema: apply_failed: schema_syntax_error: database/schema/030_as_broken.surql:2:";
  EXPECT_TRUE(got.starts_with(head)) << got;
  EXPECT_TRUE(
      got.ends_with(": the database could not parse the source during dry-run. The dry-run halted before "
                    "schema sync. This is not success and does not invent rollback."))
      << got;
  // The table's own definition was fine, so its absence shows that the valid part of a broken file
  // is not applied either.
  EXPECT_FALSE(tables().contains("as_broken"));
}

// An installed pack that declares a bot with one connection: the apply
// saves the bot and its connection and reports them.
TEST_F(ApplySchemaProject, AnInstalledPacksBotIsCreatedAndReported) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("as_bots_admin", true);
  test::put_on_disk(w.kid, "system/packs/asshop/pack.json", R"({"id":"asshop","name":"asshop","version":"1.0.0"})");
  test::put_on_disk(w.kid, "system/packs/asshop/bots/triage.md",
                    "---\nname: As Triage\nsummary: Sorts orders\nconnections:\n  - name: ascrm\n"
                    "    url: https://mcp.crm.example.com/mcp\n---\nSort the orders.\n");
  const auto reply = apply_call(admin, {{"module", "kid"}});
  // The pack is removed before the first ASSERT, because a fatal failure leaves the test at once
  // and TearDown does not touch system/packs. A leftover pack would add its bot to later applies.
  std::filesystem::remove_all(w.folder_of(w.kid) / "system/packs/asshop");
  ASSERT_TRUE(reply) << shown(reply);
  const auto applied = njson::parse(*reply);
  EXPECT_FALSE(applied.contains("bots_error")) << *reply;
  ASSERT_TRUE(applied.contains("bots")) << *reply;
  // The size is asserted before the elements are read, since indexing a const json array past its
  // end is undefined.
  ASSERT_EQ(applied["bots"].size(), 1u) << *reply;
  EXPECT_EQ(applied["bots"][0]["name"], "As Triage");
  EXPECT_EQ(applied["bots"][0]["pack"], "asshop");
  EXPECT_EQ(applied["bots"][0]["connections"][0]["name"], "ascrm") << *reply;
  // The key names the bot's folder on disk, so it must be a string before it is used in the paths
  // below.
  const auto key = test::value_in(w.kid, "RETURN (SELECT VALUE key FROM bot WHERE name = 'As Triage')[0];");
  ASSERT_TRUE(key.is_string()) << key.dump();
  // The README holds only the text after the front matter of triage.md.
  EXPECT_EQ(test::read_file(w.folder_of(w.kid) / "bots" / key.get<std::string>() / "README.md"), "Sort the orders.\n");
  EXPECT_EQ(test::value_in(w.kid, "RETURN (SELECT VALUE url FROM bot_mcp WHERE name = 'ascrm');"),
            njson::array({"https://mcp.crm.example.com/mcp"}));

  // The next apply edits the bot and leaves its README.md to the module.
  test::put_on_disk(w.kid, "system/packs/asshop/pack.json", R"({"id":"asshop","name":"asshop","version":"1.0.0"})");
  // The second version drops the connection and changes the body. The reply must say edit, yet the
  // README must still read as the first apply wrote it.
  test::put_on_disk(w.kid, "system/packs/asshop/bots/triage.md",
                    "---\nname: As Triage\nsummary: Sorts orders\n---\nSort them again.\n");
  const auto again = apply_call(admin, {{"module", "kid"}});
  std::filesystem::remove_all(w.folder_of(w.kid) / "system/packs/asshop");
  ASSERT_TRUE(again) << shown(again);
  EXPECT_EQ(njson::parse(*again)["bots"][0]["action"], "edit") << *again;
  EXPECT_EQ(test::read_file(w.folder_of(w.kid) / "bots" / key.get<std::string>() / "README.md"), "Sort the orders.\n");

  // kid is shared with the other tests: the bot and its connection go again.
  test::value_in(w.kid,
                 "DELETE bot_mcp_assignment WHERE record::id(id)[1] = bot_mcp:ascrm; DELETE bot_mcp:ascrm;"
                 "DELETE bot WHERE name = 'As Triage'; RETURN true;");
  // The key was read before the bot's row was deleted, so the folder can still be found here.
  std::filesystem::remove_all(w.folder_of(w.kid) / "bots" / key.get<std::string>());
}

TEST_F(ApplySchemaProject, MigrationPreviewsAHashThenAppliesWithIt) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("as_migrate_admin", true);
  test::put_on_disk(w.kid, "system/database/schema/020_as_old.surql",
                    "DEFINE TABLE as_old SCHEMALESS PERMISSIONS FULL COMMENT 'old';\n"
                    "DEFINE FIELD a ON as_old TYPE int COMMENT 'a';\n");
  // The table has to exist in the database before its source is taken away, or the migration would
  // have nothing to remove.
  ASSERT_TRUE(applied(admin, {{"module", "kid"}}).value("applied", false));
  ASSERT_TRUE(tables().contains("as_old"));
  std::filesystem::remove(w.folder_of(w.kid) / "system/database/schema/020_as_old.surql");
  // The file name without its extension is the migration ID passed to the calls below.
  test::put_on_disk(w.kid, "system/database/migrations/as_m1.json",
                    R"({"format":1,"remove":[{"kind":"table","name":"as_old"}]})");

  const auto preview = applied(admin, {{"module", "kid"}, {"migration", "as_m1"}});
  // The default is the opposite of the expected value, so a reply without the applied member fails
  // as well. The check after the confirmed call does the same with false.
  EXPECT_EQ(preview.value("applied", true), false) << preview.dump();
  const auto hash = preview.value("confirmation", "");
  ASSERT_EQ(hash.size(), 64u) << preview.dump();
  EXPECT_TRUE(tables().contains("as_old")) << "a preview writes nothing";

  // The wrong confirmation has the same length as a real one, so it is refused for not matching,
  // not for its shape. It must come before the confirmed call, which removes the table.
  EXPECT_EQ(shown(apply_call(admin, {{"module", "kid"}, {"migration", "as_m1"}, {"confirm", std::string(64, '0')}})),
            "error: apply_schema: schema_migration: refused: confirmation does not match current file/target state");
  // The hash from the preview is still accepted after the refused attempt, so that attempt did not
  // change the state the hash stands for.
  const auto done = applied(admin, {{"module", "kid"}, {"migration", "as_m1"}, {"confirm", hash}});
  EXPECT_EQ(done.value("applied", false), true) << done.dump();
  EXPECT_EQ(done.value("migration", ""), "as_m1");
  EXPECT_FALSE(tables().contains("as_old"));
}

// An installed pack's schema whose source is gone for the moment is kept
// while the pack lock lists the pack. A lock that lists its packs in no
// form the apply can read stops the apply before the removal of absent
// sources; only without a lock does that removal take the pack's table.
TEST_F(ApplySchemaProject, APackLockThatDoesNotListPacksStopsTheApplyBeforeTheRemoval) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("as_lock_admin", true);
  const auto source = w.folder_of(w.kid) / "system/database/schema/900_extension/asdeal/deal.surql";
  const auto lock = w.folder_of(w.kid) / "system/pack-lock.json";
  test::put_on_disk(w.kid, "system/database/schema/900_extension/asdeal/deal.surql",
                    "DEFINE TABLE asdeal_deal SCHEMAFULL PERMISSIONS FULL COMMENT 'deals';\n");
  // The bound_prefix matches the pack's folder under 900_extension and the start of its table
  // name, asdeal_deal.
  test::put_on_disk(w.kid, "system/pack-lock.json", R"({"packs":[{"bound_prefix":"asdeal"}]})");
  ASSERT_TRUE(applied(admin, {{"module", "kid"}}).value("applied", false));
  ASSERT_TRUE(tables().contains("asdeal_deal"));
  // From here on the table exists only in the database, so whether it stays depends on what the
  // lock says.
  std::filesystem::remove(source);

  const std::string refusal =
      "schema apply: the pack lock does not list packs (" + lock.string() + "). Apply stopped before prune.";
  // These are all valid JSON without a usable list: packs as an object, a string or null, packs
  // absent, and an array where the lock object belongs.
  for (const char* unread : {R"({"packs":{}})", R"({"packs":"x"})", R"({"packs":null})", "{}", "[]"}) {
    SCOPED_TRACE(unread);
    test::put_on_disk(w.kid, "system/pack-lock.json", unread);
    const auto got = shown(apply_call(admin, {{"module", "kid"}}));
    // Only the start and the end are compared, which leaves the error code between them open. The
    // end includes the path of the lock file.
    EXPECT_TRUE(got.starts_with("error: apply_schema: ") && got.ends_with(refusal)) << got;
    EXPECT_TRUE(tables().contains("asdeal_deal"));
  }
  // The same prefix listed twice is still a readable list: the apply succeeds and the table is
  // kept.
  test::put_on_disk(w.kid, "system/pack-lock.json",
                    R"({"packs":[{"bound_prefix":"asdeal"},{"bound_prefix":"asdeal"}]})");
  EXPECT_TRUE(applied(admin, {{"module", "kid"}}).value("applied", false));
  EXPECT_TRUE(tables().contains("asdeal_deal"));
  std::filesystem::remove(lock);
  // This step must come last, because it drops the table that the earlier checks need. The reply
  // has to name the removed table, so the removal is not silent.
  const auto unlocked = applied(admin, {{"module", "kid"}});
  EXPECT_NE(unlocked.dump().find("asdeal_deal"), std::string::npos) << unlocked.dump();
  EXPECT_FALSE(tables().contains("asdeal_deal"));
}

TEST_F(ApplySchemaProject, InventoryPagesCarryTheNextOffset) {
  const auto admin = test::root_user_context("as_inventory_admin", true);
  ASSERT_TRUE(applied(admin, {{"module", "kid"}}).value("applied", false));
  // With limit 1 and no offset the page covers entry 0, so the next page starts at 1. next_offset
  // is asserted first because reading a missing key of a const json object is undefined.
  const auto first = applied(admin, {{"module", "kid"}, {"inventory", true}, {"limit", 1}});
  ASSERT_TRUE(first.contains("next_offset")) << first.dump();
  EXPECT_EQ(first["next_offset"], 1) << first.dump();
  const auto fingerprint = first.value("fingerprint", "");
  ASSERT_EQ(fingerprint.size(), 64u) << first.dump();

  // An offset above zero is refused without the preceding fingerprint, so the first page's value
  // is passed along. Getting the same value back shows that both pages describe the same schema
  // state.
  const auto second = applied(
      admin, {{"module", "kid"}, {"inventory", true}, {"limit", 1}, {"offset", 1}, {"fingerprint", fingerprint}});
  EXPECT_EQ(second.value("fingerprint", ""), fingerprint) << second.dump();
  // A reply that ignored the offset and repeated the first page would fail here.
  EXPECT_NE(second.dump(), first.dump());
}

}  // namespace
}  // namespace kavro::tool_kit
