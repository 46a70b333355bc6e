// Entities whose schema file was deleted, planned from the stand-in's ledger
// and removed in guarded transactions on the front; the retired audience
// table stays while it holds rows; the bot readme mirror goes only when every
// bot's mirror is its README.md.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_module.hpp"
#include "json/writer.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/bot_readme.hpp"
#include "schema_apply/explicit_removal_plan.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;
using test_support::Module;

// Keeps the plan's own order, so comparing the result with a list checks the order of operations
// as well as their presence.
std::vector<std::string> targets(const RemovalPlan& plan) {
  std::vector<std::string> out;
  for (const auto& op : plan.operations) out.push_back(op.target.text());
  return out;
}

TEST(AbsentRemoval, DeletedFilesArePlannedRemovedAndLeaveNoLedgerRows) {
  Module m;
  // Ownership is spread over three files on purpose. One holds a table with its own field and
  // index, one a table alone, and one a function plus a field on book, a table that none of these
  // files defines.
  write_file(m.root / "database/schema/020_a.surql",
             "DEFINE TABLE a SCHEMALESS PERMISSIONS FULL COMMENT 'a';\n"
             "DEFINE FIELD x ON a TYPE option<int> COMMENT 'x';\n"
             "DEFINE INDEX a_x ON a FIELDS x COMMENT 'i';\n");
  write_file(m.root / "database/schema/030_audience.surql",
             "DEFINE TABLE audience SCHEMALESS PERMISSIONS FULL COMMENT 'who';\n");
  write_file(m.root / "database/schema/040_f.surql",
             "DEFINE FUNCTION fn::gone() { RETURN 1; } COMMENT 'f';\n"
             "DEFINE FIELD extra ON book TYPE option<string> COMMENT 'e';\n");
  ASSERT_TRUE(m.apply());
  // Rows decide what may go. The three audience rows hold that table back, while the single row in
  // a does not save a. The value in book:1.extra lets the end of the test show that stored data
  // leaves with its field.
  m.sql(
      "CREATE a:1 SET x = 1; CREATE audience:1; CREATE audience:2; CREATE audience:3; UPSERT book:1 SET title = 't', "
      "extra = 'kept?';");

  // Nothing deleted yet: nothing planned.
  auto none = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->operations.empty());

  // Only the files go. The database and its ledger still describe everything that was applied, and
  // that difference is what the planner has to find.
  stdfs::remove(m.root / "database/schema/020_a.surql");
  stdfs::remove(m.root / "database/schema/030_audience.surql");
  stdfs::remove(m.root / "database/schema/040_f.surql");
  auto plan = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(plan) << plan.error().text();
  // The table takes its field and index with it; the occupied audience stays.
  EXPECT_EQ(targets(*plan), (std::vector<std::string>{"field:book:extra", "function::fn::gone", "table::a"}));

  // The removal is given the ledger that the plan was made from, not a fresh reading, so its
  // guards can tell whether ownership has changed since planning.
  auto report = test::run(remove_absent_entities(m.client, plan->ledger, plan->operations));
  ASSERT_TRUE(report) << report.error().text();
  // Entries follow plan order. Each source still names the deleted file, which by now only the
  // ledger can supply. The table member is filled for a field and null for a function or a table.
  EXPECT_EQ(json::write_compact(*report),
            R"({"removed":[{"kind":"field","name":"extra","source":"database/schema/040_f.surql","table":"book"},)"
            R"({"kind":"function","name":"fn::gone","source":"database/schema/040_f.surql","table":null},)"
            R"({"kind":"table","name":"a","source":"database/schema/020_a.surql","table":null}],)"
            R"("stored_data":"Rows in a table this removal drops are that module's stored data."})");
  // Four statements give four results, read below by position: database info at 0, book's info at
  // 1, ledger keys at 2 and book's rows at 3.
  const auto after = m.sql(
      "INFO FOR DB; INFO FOR TABLE book; SELECT VALUE key FROM __entity WHERE ns = 'schema' ORDER BY key; "
      "SELECT * FROM book;");
  EXPECT_FALSE(after[0]["tables"].contains("a"));
  EXPECT_TRUE(after[0]["tables"].contains("audience"));
  // Database info lists functions without their fn:: prefix. Looking for "fn::gone" here would
  // pass even if the function were still defined.
  EXPECT_FALSE(after[0]["functions"].contains("gone"));
  EXPECT_FALSE(after[1]["fields"].contains("extra"));
  // The ledger rows for field x and index a_x are gone although neither had an operation of its
  // own, so removing table a also clears the tracking of its children. The audience row stays
  // because its table stayed, and a later plan depends on that row.
  EXPECT_EQ(after[2].dump(), R"(["field:book:nick","field:book:title","table::audience","table::book"])");
  // The exact dump shows that the stored value of extra was taken out of the row, not just the
  // field's definition.
  EXPECT_EQ(after[3].dump(), R"([{"id":"book:1","title":"t"}])");

  // Emptied, the audience table goes too.
  m.sql("DELETE audience;");
  // The same deleted file is found again with no new change on disk: the surviving ledger row plus
  // an empty table is enough to plan the removal.
  auto emptied = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(targets(*emptied), (std::vector<std::string>{"table::audience"}));
  // The first plan's ledger lists rows that have since been deleted, so this removal uses the
  // ledger read together with its own plan.
  ASSERT_TRUE(test::run(remove_absent_entities(m.client, emptied->ledger, emptied->operations)));
  EXPECT_FALSE(m.sql("INFO FOR DB;")[0]["tables"].contains("audience"));
}

TEST(AbsentRemoval, AChangeAfterObservationAbortsTheWholeBatch) {
  Module m;
  // Both tables come from one file and are removed in one transaction, a before b. A failure at b
  // therefore has to undo work already done for a.
  write_file(m.root / "database/schema/020_a.surql",
             "DEFINE TABLE a SCHEMALESS PERMISSIONS FULL COMMENT 'a';\nDEFINE TABLE b SCHEMALESS PERMISSIONS FULL "
             "COMMENT 'b';\n");
  ASSERT_TRUE(m.apply());
  stdfs::remove(m.root / "database/schema/020_a.surql");
  auto plan = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(plan) << plan.error().text();
  // Both operations must be planned before the ledger is touched. With only one, the test could
  // not show that a failure on b also saves a.
  ASSERT_EQ(plan->operations.size(), 2u);
  // The ledger changes between the plan and the removal.
  m.sql("UPDATE __entity SET val.statement_hash = string::repeat('e', 64) WHERE key = 'table::b';");
  // The ledger passed here still holds the old hash for table::b, while the stored row now holds
  // 64 letters e. That mismatch is what the ownership check refuses.
  auto report = test::run(remove_absent_entities(m.client, plan->ledger, plan->operations));
  ASSERT_FALSE(report);
  // Every statement of the failed transaction reports; the ownership check of b (statement 15) threw.
  const std::string shown = report.error().text();
  // Only the start is compared, because the list of statement failures that follows also has
  // entries for the other statements. The operation names are in execution order, which lets a
  // statement number be matched to a step.
  EXPECT_TRUE(shown.starts_with(
      "database: schema_migration: absent source removal failed; ordered operations: begin, table::a definition "
      "witness, table::a definition admission, table child metadata, table metadata admission, table::a ownership "
      "admission, table::a removal, table::a exact tracking cleanup, postcondition info, table::a absence "
      "postcondition, table::b definition witness, table::b definition admission, table child metadata, table "
      "metadata admission, table::b ownership admission, table::b removal, table::b exact tracking cleanup, "
      "postcondition info, table::b absence postcondition; database: schema_migration: statement failure: [{"))
      << shown;
  // Numbers count from one: begin is 1, the nine steps for table::a are 2 to 10, and table::b
  // starts at 11 with its definition witness. Its fifth step, the ownership admission, is
  // therefore 15. Adding or dropping a step moves this number.
  EXPECT_NE(shown.find(R"({"category":"assertion_failed","statement":15})"), std::string::npos) << shown;
  // The removal of a is statement 7, well before the failure at 15. Finding a here shows that the
  // transaction was rolled back rather than stopped halfway.
  const auto tables = m.sql("INFO FOR DB;")[0]["tables"];
  EXPECT_TRUE(tables.contains("a"));
  EXPECT_TRUE(tables.contains("b"));
}

TEST(AbsentRemoval, LargePlansRunInBatchesThatCommitOneByOne) {
  Module m;
  std::string functions;
  // Three digits of padding make text order and numeric order agree, so f128 and f129 are the last
  // two either way. Without it, f99 would sort after f129. The doubled braces are literal braces
  // for the formatter.
  for (int i = 0; i < 130; ++i)
    functions += fmt::format("DEFINE FUNCTION fn::f{:03}() {{ RETURN {}; }} COMMENT 'f';\n", i, i);
  write_file(m.root / "database/schema/050_many.surql", functions);
  ASSERT_TRUE(m.apply());
  stdfs::remove(m.root / "database/schema/050_many.surql");
  auto plan = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(plan) << plan.error().text();
  // The count matters: 130 operations fill the earlier batches with f000 to f127 and leave exactly
  // two for the last one.
  ASSERT_EQ(plan->operations.size(), 130u);
  // The last batch (f128, f129) meets a ledger that changed since the plan.
  m.sql("UPDATE __entity SET val.statement_hash = string::repeat('e', 64) WHERE key = 'function::fn::f129';");
  auto report = test::run(remove_absent_entities(m.client, plan->ledger, plan->operations));
  ASSERT_FALSE(report);
  // The list of operations begins again with begin and then f128, so the error describes the
  // failed batch alone and not the whole plan. This reads message(), which lacks the "database: "
  // prefix that text() puts in front.
  EXPECT_TRUE(
      report.error().message().starts_with("schema_migration: absent source removal failed; ordered operations: begin, "
                                           "function::fn::f128 definition witness"))
      << report.error().message();
  const auto functions_left = m.sql("INFO FOR DB;")[0]["functions"];
  // 130 planned minus 128 committed leaves 2. The earlier batches are not undone by the later
  // failure, so a failed call can still have removed entities.
  EXPECT_EQ(functions_left.size(), 2u) << functions_left.dump();
  // Nothing changed in the ledger row of f128. It survives only because it shares a transaction
  // with f129.
  EXPECT_TRUE(functions_left.contains("f128"));
  EXPECT_TRUE(functions_left.contains("f129"));
}

TEST(ExplicitRemovalPlan, LedgerProvesOwnershipDuplicatesFoldAndTablesCoverTheirObjects) {
  Module m;
  // This first version is applied so that the ledger records t, u and their fields. The REMOVE
  // statements written later are only planned, and need these rows as proof of ownership.
  write_file(
      m.root / "database/schema/020_t.surql",
      "DEFINE TABLE t SCHEMALESS PERMISSIONS FULL COMMENT 't';\nDEFINE FIELD a ON t TYPE option<int> COMMENT 'a';\n"
      "DEFINE TABLE u SCHEMALESS PERMISSIONS FULL COMMENT 'u';\nDEFINE FIELD b ON u TYPE option<int> COMMENT 'b';\n");
  ASSERT_TRUE(m.apply());
  // Each statement here meets a different rule. Field a is covered by the removal of its table t,
  // table never has no ledger row, and field b is written with the optional word TABLE, which the
  // second file leaves out.
  write_file(m.root / "database/schema/020_t.surql",
             "DEFINE TABLE u SCHEMALESS PERMISSIONS FULL COMMENT 'u';\n"
             "REMOVE FIELD a ON t;\nREMOVE TABLE t;\nREMOVE FIELD b ON TABLE u;\nREMOVE TABLE never;\n");
  write_file(m.root / "database/schema/030_again.surql", "REMOVE FIELD b ON u;\n");
  // This planner takes the client first and the root second, the reverse of plan_absent_removals.
  auto plan = test::run(plan_explicit_removals(m.client, m.root));
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> planned;
  // The source is joined to the target to show which of two duplicate statements was kept.
  for (const auto& op : plan->operations) planned.push_back(op.target.text() + " from " + op.source);
  // Five REMOVE statements become two operations: a is absorbed by t, never is dropped, and the
  // two spellings for b fold into the one from the first file. Here the table precedes the field,
  // whereas the plan for deleted files lists fields first.
  EXPECT_EQ(planned, (std::vector<std::string>{"table::t from database/schema/020_t.surql",
                                               "field:u:b from database/schema/020_t.surql"}));
  // A module root below the client's is accepted; a sibling is not.
  test::TempDir sibling;
  // Nothing is written into the sibling directory, so the refusal rests on its path. It is an
  // error and not an empty plan, which a caller could mistake for having nothing to remove.
  auto refused = test::run(plan_explicit_removals(m.client, sibling.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schema_migration: refused: selected database/repository mismatch");
}

TEST(AbsentRemoval, RefusesAnotherRepositoryAndABearerOnlyClient) {
  Module m;
  test::TempDir other;
  // Each refusal in this test has a single cause. This call has full credentials and the wrong
  // root; the later ones have the right root and no credentials.
  auto mismatch = test::run(plan_absent_removals(other.path(), m.client));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "schema_migration: refused: selected database/repository mismatch");
  // The change is made on a copy, which leaves the module's own client with its credentials.
  auto bearer = m.client;
  bearer.credentials.reset();
  auto refused = test::run(plan_absent_removals(m.root, bearer));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schema_migration: refused: selected system authority required");
  // Both planners demand the same authority even though planning removes nothing.
  auto explicit_refused = test::run(plan_explicit_removals(bearer, m.root));
  ASSERT_FALSE(explicit_refused);
  EXPECT_EQ(explicit_refused.error().message(), "schema_migration: refused: selected system authority required");
}

}  // namespace
}  // namespace kavro::schema_apply

namespace kavro::schema_apply {
namespace {

// The schema while the mirror is in use. The readme type admits a missing value, a string and
// NULL, and the test below relies on NULL for a bot without a mirror.
constexpr std::string_view kBotWithMirror =
    "DEFINE TABLE bot SCHEMALESS PERMISSIONS FULL COMMENT 'bots';\n"
    "DEFINE FIELD key ON bot TYPE string COMMENT 'folder';\n"
    "DEFINE FIELD readme ON bot TYPE option<string | null> COMMENT 'mirror';\n"
    "DEFINE EVENT update_bot_readme ON bot WHEN $event = 'UPDATE' THEN { RETURN NONE; } COMMENT 'mirror upkeep';\n";
// The same table with the mirror retired: its field and its upkeep event become explicit REMOVE
// statements, while the table and key definitions stay as they were.
constexpr std::string_view kBotRetired =
    "DEFINE TABLE bot SCHEMALESS PERMISSIONS FULL COMMENT 'bots';\n"
    "DEFINE FIELD key ON bot TYPE string COMMENT 'folder';\n"
    "REMOVE FIELD readme ON bot;\n"
    "REMOVE EVENT update_bot_readme ON bot;\n";
// This guard throws on an update that changes readme, and clearing the mirror is such an update.
// It has to be out of the way before the rows can be cleared.
constexpr std::string_view kGuardWithReadme =
    "DEFINE EVENT refuse_unauthorised_bot_instructions ON bot WHEN $event = 'UPDATE' AND $before.readme != "
    "$after.readme THEN { THROW 'refused'; } COMMENT 'guard';\n";
// The replacement has the same event name but compares key, so it no longer refers to the retired
// field and does not object to its clearing.
constexpr std::string_view kGuardWithoutReadme =
    "DEFINE EVENT refuse_unauthorised_bot_instructions ON bot WHEN $event = 'UPDATE' AND $before.key != $after.key "
    "THEN { THROW 'refused'; } COMMENT 'guard';\n";

TEST(BotReadmeMirror, RetiredOnlyWhenEveryMirrorIsItsFileAndTheGuardComesBack) {
  Module m;
  write_file(m.root / "database/schema/020_bot.surql", std::string(kBotWithMirror));
  write_file(m.root / "database/schema/040_events/bot.surql", std::string(kGuardWithReadme));
  ASSERT_TRUE(m.apply());
  // The bucket points at the module root, so file::put writes where the mirror is compared. Bot a
  // starts unequal, 'hello' against 'hello!', and bot b has a NULL mirror with no README file put
  // for it.
  m.sql(
      fmt::format("DEFINE BUCKET repo BACKEND \"file:{}\"; CREATE bot:a SET key = 'a', readme = 'hello'; "
                  "CREATE bot:b SET key = 'b', readme = NULL; file::put(type::file('repo', 'bots/a/README.md'), "
                  "'hello!');",
                  m.root.string()));
  write_file(m.root / "database/schema/020_bot.surql", std::string(kBotRetired));
  write_file(m.root / "database/schema/040_events/bot.surql", std::string(kGuardWithoutReadme));

  // The mirror differs from its file: refused before anything is written.
  auto refused = m.apply();
  ASSERT_FALSE(refused);
  // Only a is named. Bot b is not counted as unequal, so a NULL mirror does not block the
  // retirement.
  EXPECT_EQ(refused.error().message(), "schema_migration: refused: bot readme authority is unresolved: unequal a");
  EXPECT_NE(m.field("bot", "readme"), "");
  // Both guards share one event name, so the text has to tell them apart: "readme" occurs only in
  // the old one.
  EXPECT_NE(m.sql("INFO FOR TABLE bot;")[0]["events"]["refuse_unauthorised_bot_instructions"].get<std::string>().find(
                "readme"),
            std::string::npos);

  // The schema files stay as they are between the two attempts. Making the file equal to the
  // mirror is all it takes for the next apply to go through.
  m.sql("file::put(type::file('repo', 'bots/a/README.md'), 'hello');");
  auto retired = m.apply();
  ASSERT_TRUE(retired) << retired.error().text();
  // The mirror's removals happen before the sync and stay out of the report.
  // (040_events/bot.surql is a kernel path, so the report also says "unpacked".)
  EXPECT_EQ(json::write_compact(*retired->find("removed")), "[]");
  const auto after = m.sql(
      "INFO FOR TABLE bot; SELECT VALUE key FROM __entity WHERE ns = 'schema' AND string::starts_with(key, "
      "'event:bot:') "
      "OR key = 'field:bot:readme' ORDER BY key; SELECT * FROM bot ORDER BY id;");
  EXPECT_FALSE(after[0]["fields"].contains("readme"));
  EXPECT_FALSE(after[0]["events"].contains("update_bot_readme"));
  // "$before.key" occurs only in the replacement, so this proves that the new guard was installed
  // and not that the old one was left in place.
  EXPECT_NE(after[0]["events"]["refuse_unauthorised_bot_instructions"].get<std::string>().find("$before.key"),
            std::string::npos);
  // Of the three possible keys only the guard remains, so the ledger rows of the removed field and
  // event were cleaned up with them.
  EXPECT_EQ(after[1].dump(), R"(["event:bot:refuse_unauthorised_bot_instructions"])");
  // Neither row keeps a readme member, not even bot:b as null. The old values were cleared from
  // the rows before the field's definition went.
  EXPECT_EQ(after[2].dump(), R"([{"id":"bot:a","key":"a"},{"id":"bot:b","key":"b"}])");
}

TEST(BotReadmeMirror, AnInstalledGuardWithoutAShippedOneRefusesBeforeTheFieldGoes) {
  Module m;
  // No bot rows are created, so there is no mirror to disagree with its file, and the refusal can
  // only come from the guard.
  write_file(m.root / "database/schema/020_bot.surql", std::string(kBotWithMirror));
  write_file(m.root / "database/schema/040_events/bot.surql", std::string(kGuardWithReadme));
  ASSERT_TRUE(m.apply());
  write_file(m.root / "database/schema/020_bot.surql", std::string(kBotRetired));
  // The guard's own file now removes it, which leaves no definition to put in its place once the
  // mirror has been cleared.
  write_file(m.root / "database/schema/040_events/bot.surql",
             "REMOVE EVENT refuse_unauthorised_bot_instructions ON bot;\n");
  // Unlike the refusal for an unequal mirror, this one comes after some work was committed. A
  // failed apply can therefore leave the table partly retired, as the checks below show.
  auto refused = m.apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "schema_migration: refused: bot readme mirror was not cleared: the installed instruction guard still "
            "refuses a row change, and the schema file has no replacement event");
  const auto info = m.sql("INFO FOR TABLE bot;")[0];
  EXPECT_TRUE(info["fields"].contains("readme"));
  // The event went first, in its own transaction.
  EXPECT_FALSE(info["events"].contains("update_bot_readme"));
}

}  // namespace
}  // namespace kavro::schema_apply
