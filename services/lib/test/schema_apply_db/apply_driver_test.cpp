// Schema apply end to end against the database front and the schema-sync
// tool: a fixture module goes dry run, sync, seed and administrator layer; a
// second apply changes nothing; the gates halt narrowing types and stranded
// rows, and the operator switches let them through; reviewed REMOVEs only
// ever reach the tool in a temporary DEFINE-only copy and the driver carries
// them out itself.

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "apply_module.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "json/writer.hpp"
#include "module/repo_bucket_backend.hpp"
#include "registry/root_account.hpp"
#include "run_awaitable.hpp"
#include "schema_apply/additive_gate.hpp"
#include "schema_apply/apply_driver.hpp"
#include "schema_apply/capability_grants_fill.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_apply/staged_copy.hpp"
#include "schema_apply/statement_runner.hpp"
#include "session/repo_bucket_rebind.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;
using test_support::kBookV1;
using test_support::Module;

constexpr std::string_view kBookNarrowed =
    "DEFINE TABLE book SCHEMAFULL PERMISSIONS FULL COMMENT 'books';\n"
    "DEFINE FIELD title ON book TYPE string COMMENT 'title';\n"
    "DEFINE FIELD nick ON book TYPE string COMMENT 'short name';\n";

TEST(ApplyModuleSchema, DryRunSyncSeedAdminLayerThenNothingChanges) {
  Module m;
  write_file(m.root / "database/schema/020_functions/greet.surql",
             "DEFINE FUNCTION fn::greet() { RETURN 1; } COMMENT 'greeting';\n");
  write_file(m.root / "database/seed/010_books.surql", "UPSERT book:one SET title = 'One';\n");
  write_file(m.root / "database/admin/010_greet.surql",
             "-- KAVRO ADMIN OVERRIDE function fn::greet\n"
             "DEFINE FUNCTION OVERWRITE fn::greet() { RETURN 2; } COMMENT 'local greeting';\n");
  auto first = m.apply();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(json::write_compact(*first), R"({"removed":[]})");
  EXPECT_NE(m.field("book", "title").find("TYPE string"), std::string::npos);
  EXPECT_EQ(m.sql("SELECT VALUE title FROM book;")[0].dump(), R"(["One"])");
  EXPECT_EQ(m.sql("RETURN fn::greet();")[0].dump(), "2");

  const auto before = m.sql("INFO FOR DB; INFO FOR TABLE book; SELECT * FROM book;").dump();
  auto dry =
      test::run(db::run_deruvudira_sync(m.client, m.root, m.root, {"sync", "--dry-run", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->out, "schema already in sync\n");
  auto second = m.apply();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(json::write_compact(*second), R"({"removed":[]})");
  EXPECT_EQ(m.sql("INFO FOR DB; INFO FOR TABLE book; SELECT * FROM book;").dump(), before);
}

TEST(ApplyModuleSchema, NarrowingHaltsUnlessAttendedAndWideningPasses) {
  Module m;
  ASSERT_TRUE(m.apply());
  write_file(m.root / "database/schema/010_tables/book.surql", std::string(kBookNarrowed));
  auto halted = m.apply();
  ASSERT_FALSE(halted);
  ASSERT_TRUE(halted.error().is(error::LibError::Kind::kSchemaHalt)) << halted.error().text();
  EXPECT_NE(halted.error().text().find("  - book.nick \u2014 existing field changed non-additively: live TYPE `none | "
                                       "string` ASSERT <none> -> new TYPE `string` ASSERT <none> (from "
                                       "database/schema/010_tables/book.surql)\n"),
            std::string::npos)
      << halted.error().text();
  EXPECT_NE(m.field("book", "nick").find("none | string"), std::string::npos);

  m.env.set(kAttendedMigration, "yes");
  auto attended = m.apply();
  ASSERT_TRUE(attended) << attended.error().text();
  EXPECT_NE(m.field("book", "nick").find("TYPE string"), std::string::npos) << m.field("book", "nick");

  m.env.unset(kAttendedMigration);
  write_file(m.root / "database/schema/010_tables/book.surql", std::string(kBookV1));
  auto widened = m.apply();
  ASSERT_TRUE(widened) << widened.error().text();
  EXPECT_NE(m.field("book", "nick").find("none | string"), std::string::npos);
}

TEST(ApplyModuleSchema, NewRequiredFieldOverLiveRowsHaltsUnlessAllowed) {
  Module m;
  write_file(m.root / "database/schema/020_t.surql", "DEFINE TABLE t SCHEMALESS PERMISSIONS FULL COMMENT 't';\n");
  ASSERT_TRUE(m.apply());
  m.sql("CREATE t:1 SET a = 1; CREATE t:2 SET a = 2; CREATE t:3 SET a = 3; CREATE t:4 SET a = 4, x = 9;");
  write_file(m.root / "database/schema/020_t.surql",
             "DEFINE TABLE t SCHEMALESS PERMISSIONS FULL COMMENT 't';\nDEFINE FIELD x ON t TYPE int COMMENT 'x';\n");
  auto halted = m.apply();
  ASSERT_FALSE(halted);
  EXPECT_TRUE(halted.error().is(error::LibError::Kind::kDb));
  EXPECT_NE(
      halted.error().text().find("  - t.x \u2014 3 existing row(s) would strand (from database/schema/020_t.surql)"),
      std::string::npos)
      << halted.error().text();
  EXPECT_EQ(m.field("t", "x"), "");

  m.env.set("KAVRO_ALLOW_FIELD_STRANDING", "1");
  auto allowed = m.apply();
  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_NE(m.field("t", "x").find("TYPE int"), std::string::npos);
}

// A field written the way the engine renders an optional one strands
// nothing; a NULL is a value the required field refuses as much as a gap.
TEST(ApplyModuleSchema, StrandingKnowsTheEnginesOptionalFormAndCountsNullRows) {
  Module m;
  const std::string table = "DEFINE TABLE t SCHEMALESS PERMISSIONS FULL COMMENT 't';\n";
  write_file(m.root / "database/schema/020_t.surql", table);
  ASSERT_TRUE(m.apply());
  m.sql("CREATE t:1 SET x = 'set'; CREATE t:2 SET x = NULL; CREATE t:3 SET x = 'also set';");
  write_file(m.root / "database/schema/020_t.surql", table + "DEFINE FIELD y ON t TYPE none | string COMMENT 'y';\n");
  auto optional = m.apply();
  ASSERT_TRUE(optional) << optional.error().text();

  write_file(m.root / "database/schema/020_t.surql", table + "DEFINE FIELD y ON t TYPE none | string COMMENT 'y';\n" +
                                                         "DEFINE FIELD x ON t TYPE string COMMENT 'x';\n");
  auto halted = m.apply();
  ASSERT_FALSE(halted);
  EXPECT_NE(
      halted.error().text().find("  - t.x \u2014 1 existing row(s) would strand (from database/schema/020_t.surql)"),
      std::string::npos)
      << halted.error().text();
  EXPECT_EQ(m.field("t", "x"), "");
}

TEST(ApplyModuleSchema, OccupiedAiSettingsRowsGetTheDefaultsBeforeTheFence) {
  Module m;
  write_file(m.root / "database/schema/030_ai.surql",
             "DEFINE TABLE ai_settings SCHEMALESS PERMISSIONS FULL COMMENT 'ai';\n");
  ASSERT_TRUE(m.apply());
  m.sql("CREATE ai_settings:a SET model = 'x'; CREATE ai_settings:b SET conversion_max_input_bytes = 7;");
  write_file(m.root / "database/schema/030_ai.surql",
             "DEFINE TABLE ai_settings SCHEMALESS PERMISSIONS FULL COMMENT 'ai';\n"
             "DEFINE FIELD OVERWRITE conversion_max_input_bytes ON ai_settings TYPE int DEFAULT 4096 COMMENT 'b';\n"
             "DEFINE FIELD OVERWRITE conversion_excluded_path_prefixes ON ai_settings TYPE array<string> DEFAULT [] "
             "COMMENT 'p';\n"
             "DEFINE FIELD OVERWRITE conversion_excluded_path_prefixes.* ON ai_settings TYPE string COMMENT 'e';\n");
  auto r = m.apply();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(m.sql("RETURN [ai_settings:a.conversion_max_input_bytes, ai_settings:a.conversion_excluded_path_prefixes, "
                  "ai_settings:b.conversion_max_input_bytes, ai_settings:b.conversion_excluded_path_prefixes];")[0]
                .dump(),
            "[4096,[],7,[]]");
}

// The projection's two tables, trimmed to what the move touches: the old form
// keeps the file-level values on repo_node and copies the whole row across,
// the current one keeps them on repo_node_body alone.
constexpr std::string_view kProjectionTables =
    "DEFINE TABLE repo_node SCHEMAFULL PERMISSIONS FULL COMMENT 'public row';\n"
    "DEFINE FIELD name ON repo_node TYPE string COMMENT 'name';\n"
    "DEFINE FIELD properties ON repo_node TYPE object FLEXIBLE DEFAULT {} COMMENT 'bag';\n"
    "DEFINE FIELD body_len ON repo_node TYPE int DEFAULT 0 COMMENT 'length';\n"
    "DEFINE TABLE repo_node_body SCHEMAFULL PERMISSIONS FULL COMMENT 'file-level row';\n"
    "DEFINE FIELD name ON repo_node_body TYPE string COMMENT 'name';\n"
    "DEFINE FIELD properties ON repo_node_body TYPE object FLEXIBLE COMMENT 'bag';\n"
    "DEFINE FIELD body_len ON repo_node_body TYPE int COMMENT 'length';\n"
    "DEFINE FIELD body ON repo_node_body TYPE option<string> COMMENT 'text';\n"
    "DEFINE FIELD embedding_body ON repo_node_body TYPE option<array<float>> COMMENT 'vector';\n"
    "DEFINE FIELD conversion ON repo_node_body TYPE option<object> FLEXIBLE COMMENT 'conversion';\n";

constexpr std::string_view kProjectionOld =
    "DEFINE FIELD properties.summary ON repo_node TYPE any COMMENT 'abstract';\n"
    "DEFINE FIELD body ON repo_node TYPE option<string> COMMENT 'text';\n"
    "DEFINE FIELD embedding_body ON repo_node TYPE option<array<float>> COMMENT 'vector';\n"
    "DEFINE FIELD conversion ON repo_node TYPE option<object> FLEXIBLE COMMENT 'conversion';\n"
    "DEFINE EVENT copy ON TABLE repo_node WHEN $event != 'DELETE' THEN {\n"
    "  UPSERT type::record('repo_node_body', record::id($after.id))\n"
    "    CONTENT $after.{name, properties, body_len, body, embedding_body, conversion};\n"
    "} COMMENT 'copy';\n";

constexpr std::string_view kProjectionNew =
    "DEFINE FIELD properties.summary ON repo_node TYPE any VALUE NONE COMMENT 'empty';\n"
    "DEFINE FIELD body ON repo_node TYPE option<string> VALUE NONE COMMENT 'empty';\n"
    "DEFINE FIELD embedding_body ON repo_node TYPE option<array<float>> VALUE NONE COMMENT 'empty';\n"
    "DEFINE FIELD conversion ON repo_node TYPE option<object> FLEXIBLE VALUE NONE COMMENT 'empty';\n"
    "DEFINE EVENT OVERWRITE copy ON TABLE repo_node WHEN $event != 'DELETE' THEN {\n"
    "  LET $copy = type::record('repo_node_body', record::id($after.id));\n"
    "  LET $held = (SELECT properties, conversion, body_len FROM ONLY $copy);\n"
    "  UPSERT $copy MERGE { name: $after.name,\n"
    "    properties: object::extend($after.properties, IF $held.properties.summary = NONE { {} }\n"
    "      ELSE { { summary: $held.properties.summary } }),\n"
    "    body_len: IF $held.conversion = NONE { $after.body_len } ELSE { $held.body_len } };\n"
    "} COMMENT 'copy';\n";

// Applies the old form, writes `rows` under it, then applies the current
// form, which moves the values.
void apply_across_the_move(Module& m, std::string_view rows) {
  const auto file = m.root / "database/schema/040_projection.surql";
  write_file(file, std::string(kProjectionTables) + std::string(kProjectionOld));
  auto old = m.apply();
  ASSERT_TRUE(old) << old.error().text();
  m.sql(rows);
  write_file(file, std::string(kProjectionTables) + std::string(kProjectionNew));
  auto moved = m.apply();
  ASSERT_TRUE(moved) << moved.error().text();
}

void expect_rows(Module& m, std::string_view table, std::string_view want) {
  EXPECT_EQ(m.sql(fmt::format("SELECT * FROM {} ORDER BY id;", table))[0], nlohmann::json::parse(want)) << table;
}

// A database made under the old form keeps its values until the apply moves
// them: afterwards repo_node holds none of them and repo_node_body all, the
// length a conversion gave included; a second apply finds nothing to move.
TEST(ApplyModuleSchema, ProjectionValuesMoveOffThePublicRow) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(apply_across_the_move(
      m,
      "CREATE repo_node:note SET name = 'note', properties = { summary: 'abstract', tag: 'x' }, body = 'words',"
      " body_len = 5, embedding_body = [0.5, 0.25];"
      "CREATE repo_node:scan SET name = 'scan', body = 'read from the scan', body_len = 18,"
      " conversion = { state: 'ready' };"
      "CREATE repo_node:bare SET name = 'bare';"
      // A copy that fell out of step still gets the value the public row held.
      "UPDATE repo_node_body:note SET body = NONE;"));
  expect_rows(m, "repo_node", R"([
              {"id": "repo_node:bare", "name": "bare", "properties": {}, "body_len": 0},
              {"id": "repo_node:note", "name": "note", "properties": {"tag": "x"}, "body_len": 5},
              {"id": "repo_node:scan", "name": "scan", "properties": {}, "body_len": 0}])");
  expect_rows(m, "repo_node_body", R"([
              {"id": "repo_node_body:bare", "name": "bare", "properties": {}, "body_len": 0},
              {"id": "repo_node_body:note", "name": "note", "properties": {"summary": "abstract", "tag": "x"},
               "body_len": 5, "body": "words", "embedding_body": [0.5, 0.25]},
              {"id": "repo_node_body:scan", "name": "scan", "properties": {}, "body_len": 18,
               "body": "read from the scan", "conversion": {"state": "ready"}}])");

  const auto settled = m.sql("SELECT * FROM repo_node ORDER BY id; SELECT * FROM repo_node_body ORDER BY id;").dump();
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(m.sql("SELECT * FROM repo_node ORDER BY id; SELECT * FROM repo_node_body ORDER BY id;").dump(), settled);
}

// The body row may already hold a value the public row lacks, or a newer
// one (a projection wrote it after an apply that stopped before the move):
// the move leaves both as they are and takes only what the body row lacks.
TEST(ApplyModuleSchema, TheMoveNeverTakesAValueFromTheBodyRow) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(apply_across_the_move(
      m,
      "CREATE repo_node:vec SET name = 'vec', embedding_body = [0.5, 0.25], body_len = 8;"
      "CREATE repo_node:old SET name = 'old', body = 'stale words', body_len = 11, properties = { summary: 'old' };"
      "UPDATE repo_node_body:vec SET body = 'own text';"
      "UPDATE repo_node_body:old SET body = 'newer words', properties.summary = 'new';"));
  expect_rows(m, "repo_node", R"([
              {"id": "repo_node:old", "name": "old", "properties": {}, "body_len": 11},
              {"id": "repo_node:vec", "name": "vec", "properties": {}, "body_len": 8}])");
  expect_rows(m, "repo_node_body", R"([
              {"id": "repo_node_body:old", "name": "old", "properties": {"summary": "new"}, "body_len": 11,
               "body": "newer words"},
              {"id": "repo_node_body:vec", "name": "vec", "properties": {}, "body_len": 8, "body": "own text",
               "embedding_body": [0.5, 0.25]}])");
}

// The stored vectors' table before vectors recorded their space, trimmed to
// what the stamp reads, with a vector index of four dimensions.
constexpr std::string_view kVectorTable =
    "DEFINE PARAM OVERWRITE $embedding_dims VALUE 4 COMMENT 'dims';\n"
    "DEFINE TABLE repo_node_body SCHEMAFULL PERMISSIONS FULL COMMENT 'file-level row';\n"
    "DEFINE FIELD dir ON repo_node_body TYPE string COMMENT 'folder';\n"
    "DEFINE FIELD embedding_body ON repo_node_body TYPE option<array<float>> COMMENT 'vector';\n"
    "DEFINE INDEX vectors ON repo_node_body FIELDS embedding_body HNSW DIMENSION 4 DIST COSINE TYPE F32 COMMENT "
    "'knn';\n"
    "DEFINE TABLE ai_feature_use SCHEMAFULL PERMISSIONS FULL COMMENT 'selections';\n"
    "DEFINE FIELD feature_key ON ai_feature_use TYPE string COMMENT 'feature';\n"
    "DEFINE FIELD space ON ai_feature_use TYPE option<object> FLEXIBLE COMMENT 'space';\n";

// The current form: the space field, and the kernel's own selection reader.
std::string vector_table_with_space() {
  const auto kernel = test::read_file(kavro::test::source_dir() /
                                      "module-template/system/database/schema/010_functions/embedding.surql");
  const auto from = kernel.find("DEFINE FUNCTION fn::embedding_space_selected");
  const auto to = kernel.find("fn::session_live();", from);
  if (from == std::string::npos || to == std::string::npos)
    throw std::runtime_error("kernel selection reader not found");
  return std::string(kVectorTable) +
         "DEFINE FIELD embedding_space ON repo_node_body TYPE option<object> FLEXIBLE COMMENT 'space';\n" +
         kernel.substr(from, to + 19 - from) + "\n";
}

constexpr std::string_view kSelectedSpace =
    "{ adapter: 'gemini', endpoint: 'http://127.0.0.1:9', model: 'text-embedding-004', dims: 4, task: 'task-format-v1' "
    "}";

// Vectors the earlier schema stored have no space: the upgrade marks each
// derived one (a note's and a tool's alike) with the space File search is
// bound to, so search ranks them at once and the enrichment does not compute
// them again. A constant vector and one already recording a space stay as
// they are; without a selection nothing is marked; a second apply is a no-op.
TEST(ApplyModuleSchema, StoredVectorsTakeTheSelectedSpaceOnUpgrade) {
  Module m;
  const auto file = m.root / "database/schema/040_vectors.surql";
  write_file(file, std::string(kVectorTable));
  auto old = m.apply();
  ASSERT_TRUE(old) << old.error().text();
  m.sql(
      "CREATE repo_node_body:note SET dir = 'docs/', embedding_body = [0.9, 0.1, 0.0, 0.0];"
      "CREATE repo_node_body:tool SET dir = 'tools/', embedding_body = [0.0, 0.2, 0.9, 0.1];"
      "CREATE repo_node_body:flat SET dir = 'docs/', embedding_body = [0.5, 0.5, 0.5, 0.5];"
      "CREATE repo_node_body:bare SET dir = 'docs/';"
      "CREATE repo_node_body:older SET dir = 'docs/', embedding_body = [0.8, 0.2, 0.1, 0.0];");
  const auto spaces = [&m] {
    return m.sql(
        "SELECT VALUE [record::id(id), embedding_space] FROM (SELECT id, embedding_space FROM repo_node_body "
        "ORDER BY id);")[0];
  };

  write_file(file, vector_table_with_space());
  auto unselected = m.apply();
  ASSERT_TRUE(unselected) << unselected.error().text();
  EXPECT_EQ(spaces().dump(), R"([["bare",null],["flat",null],["note",null],["older",null],["tool",null]])");

  constexpr std::string_view kOtherModel =
      "{ adapter: 'gemini', endpoint: 'http://127.0.0.1:9', model: 'zqvw-other-model-kxjq', dims: 4, task: "
      "'task-format-v1' }";
  m.sql(fmt::format("UPDATE repo_node_body:older SET embedding_space = {};", kOtherModel));
  m.sql(
      fmt::format("CREATE ai_feature_use:files SET feature_key = 'knowledge.embedding', space = {};", kSelectedSpace));
  auto stamped = m.apply();
  ASSERT_TRUE(stamped) << stamped.error().text();
  const auto selected = m.sql(fmt::format("RETURN {};", kSelectedSpace))[0];
  const auto other = m.sql(fmt::format("RETURN {};", kOtherModel))[0];
  const auto want =
      nlohmann::json::array({nlohmann::json::array({"bare", nullptr}), nlohmann::json::array({"flat", nullptr}),
                             nlohmann::json::array({"note", selected}), nlohmann::json::array({"older", other}),
                             nlohmann::json::array({"tool", selected})});
  EXPECT_EQ(spaces(), want);

  // Ranked as search ranks: nearest vectors of the query's space only.
  const auto nearest = m.sql(
      "SELECT VALUE record::id(id) FROM (SELECT id, vector::distance::knn() AS distance FROM repo_node_body "
      "WHERE embedding_body <|2,40|> [1.0, 0.0, 0.0, 0.0] AND embedding_space = fn::embedding_space_selected() "
      "ORDER BY distance);")[0];
  EXPECT_EQ(nearest.dump(), R"(["note","tool"])");

  const auto settled = m.sql("SELECT * FROM repo_node_body ORDER BY id;").dump();
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(m.sql("SELECT * FROM repo_node_body ORDER BY id;").dump(), settled);
}

std::string git_settings_schema(int ceiling) {
  return fmt::format(
      "DEFINE TABLE git_settings SCHEMAFULL PERMISSIONS FULL COMMENT 'git';\n"
      "DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling() {{ RETURN {0}; }} COMMENT 'ceiling';\n"
      "DEFINE PARAM OVERWRITE $hosted_slot_ceiling VALUE {0} COMMENT 'ceiling';\n"
      "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int ASSERT $value <= fn::hosted_slot_ceiling() "
      "COMMENT 'slots';\n",
      ceiling);
}

TEST(ApplyModuleSchema, OccupiedGitSettingsRowsRiseWithTheCeiling) {
  Module m;
  write_file(m.root / "database/schema/040_git.surql", git_settings_schema(5));
  ASSERT_TRUE(m.apply());
  m.sql("CREATE git_settings:a SET hosted_slots = 3; CREATE git_settings:b SET hosted_slots = 5;");
  write_file(m.root / "database/schema/040_git.surql", git_settings_schema(7));
  auto r = m.apply();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(m.sql("RETURN [git_settings:a.hosted_slots, git_settings:b.hosted_slots];")[0].dump(), "[3,7]");
  EXPECT_EQ(m.sql("RETURN fn::hosted_slot_ceiling();")[0].dump(), "7");
}

TEST(ApplyModuleSchema, ReviewedRemovesReachTheToolOnlyInATemporaryCopy) {
  Module m;
  test::TempDir tmp;
  m.env.set("TMPDIR", tmp.path().string());
  write_file(m.root / "database/schema/020_old.surql", "DEFINE TABLE old SCHEMALESS PERMISSIONS FULL COMMENT 'old';\n");
  ASSERT_TRUE(m.apply());
  write_file(m.root / "database/schema/020_old.surql",
             "REMOVE TABLE old;\nDEFINE TABLE fresh SCHEMALESS PERMISSIONS FULL COMMENT 'fresh';\n");

  // The tool works in the DEFINE-only copy; the copy is gone afterwards.
  stdfs::path copy_dir;
  {
    auto staged = stage_define_only_schema(m.root);
    ASSERT_TRUE(staged) << staged.error().text();
    copy_dir = staged->path();
    auto dry = test::run(
        db::run_deruvudira_sync(m.client, m.root, copy_dir, {"sync", "--dry-run", "--no-prune", "--fail-fast"}));
    ASSERT_TRUE(dry) << dry.error().text();
    EXPECT_EQ(dry->out, "DRY RUN: would apply database/schema/020_old.surql\n");
    EXPECT_TRUE(judge_dry_run(dry->out, dry->err));
    auto sync = test::run(db::run_deruvudira_sync(m.client, m.root, copy_dir, {"sync", "--no-prune", "--fail-fast"}));
    ASSERT_TRUE(sync) << sync.error().text();
  }
  EXPECT_FALSE(stdfs::exists(copy_dir));
  const auto tables = m.sql("INFO FOR DB;")[0]["tables"];
  EXPECT_TRUE(tables.contains("old"));
  EXPECT_TRUE(tables.contains("fresh"));

  // The driver carries the REMOVE out itself, after the sync, and leaves no copy.
  write_file(m.root / "database/schema/030_more.surql", "DEFINE TABLE more SCHEMALESS PERMISSIONS FULL COMMENT 'm';\n");
  m.sql("CREATE old:1;");
  auto r = m.apply();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::write_compact(*r),
            R"({"removed":[{"kind":"table","name":"old","source":"database/schema/020_old.surql","table":null}],)"
            R"("stored_data":"Rows in a table this removal drops are that module's stored data."})");
  const auto after = m.sql(
      "INFO FOR DB; SELECT VALUE key FROM __entity WHERE ns = 'schema' AND string::starts_with(key, 'table::') ORDER "
      "BY key;");
  EXPECT_FALSE(after[0]["tables"].contains("old"));
  EXPECT_TRUE(after[0]["tables"].contains("more"));
  EXPECT_EQ(after[1].dump(), R"(["table::book","table::fresh","table::more"])") << after[1].dump();
  EXPECT_TRUE(test::tree_of(tmp.path()).empty());

  // Once gone, the same reviewed REMOVE plans nothing.
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::write_compact(*again), R"({"removed":[]})");
  EXPECT_TRUE(test::tree_of(tmp.path()).empty());
}

TEST(ApplyModuleSchema, ReviewedRemoveOfWhatTheModuleNeverAppliedWritesNothing) {
  Module m;
  test::TempDir tmp;
  m.env.set("TMPDIR", tmp.path().string());
  ASSERT_TRUE(m.apply());
  m.sql("DEFINE TABLE stray SCHEMALESS;");
  write_file(m.root / "database/schema/020_x.surql",
             "REMOVE TABLE stray;\nDEFINE TABLE fresh SCHEMALESS PERMISSIONS FULL COMMENT 'fresh';\n");
  auto r = m.apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "schema_migration: refused: not schema this module applied table::stray");
  EXPECT_FALSE(m.sql("INFO FOR DB;")[0]["tables"].contains("fresh"));
  EXPECT_TRUE(test::tree_of(tmp.path()).empty());
}

TEST(ApplyModuleSchema, KernelSchemaAsTheEngineRendersItIsAdditiveToItsSource) {
  Module m;
  const stdfs::path project = kavro::test::source_dir() / "module-template/system";
  auto sync = test::run(db::run_deruvudira_sync(m.client, m.root, project, {"sync", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(sync) << sync.error().text();
  auto files = list_schema_sources(project / "database/schema");
  ASSERT_TRUE(files);
  std::string out;
  for (const auto& f : *files) out += "DRY RUN: would apply " + f.lexically_relative(project).string() + "\n";
  const auto findings = test::run(check_plan_additive(m.client, project.string(), out));
  for (const auto& f : findings) ADD_FAILURE() << f.table << "." << f.field << ": " << f.reason;
}

// A module of the kernel's own layout: the template's system package.
void use_template_package(Module& m) {
  stdfs::remove_all(m.root / "database");
  stdfs::copy(kavro::test::source_dir() / "module-template/system", m.root / "system", stdfs::copy_options::recursive);
}

// Accounts of an earlier kernel that missed their default capability grants
// get them on upgrade; one that holds some of them keeps what it holds (an
// administrator's removal), and later applies give the defaults to any
// account that has not had them.
TEST(ApplyModuleSchema, AccountsWithoutTheirDefaultGrantsGetThemOnUpgrade) {
  Module m;
  use_template_package(m);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
  m.sql(
      "CREATE user:missed SET email = 'missed@example.com', password_hash = 'x';"
      "CREATE user:trimmed SET email = 'trimmed@example.com', password_hash = 'x';"
      "CREATE user:whole SET email = 'whole@example.com', password_hash = 'x';");
  // What the earlier kernel left: no marks, and for one account no grants.
  m.sql(
      "DELETE access_grant WHERE user = user:missed;"
      "DELETE access_grant WHERE user = user:trimmed AND path_prefix = 'system/heartbeats/';"
      "DELETE capability_grant_given; DELETE module_mark:capability_grants_marked;");
  const auto grants = [&m] {
    return m.sql(
        "RETURN array::sort(SELECT VALUE record::id(user) + ' ' + path_prefix FROM access_grant);"
        "RETURN array::sort(SELECT VALUE record::id(id) FROM capability_grant_given);");
  };
  const auto all_four = [](std::string_view user) {
    std::vector<std::string> out;
    for (const auto* prefix : {"system/heartbeats/", "system/packs/", "system/techniques/", "system/tools/"}) {
      out.push_back(std::string(user) + " " + prefix);
    }
    return out;
  };

  auto upgraded = m.apply();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  std::vector<std::string> want = all_four("missed");
  want.insert(want.end(), {"trimmed system/packs/", "trimmed system/techniques/", "trimmed system/tools/"});
  for (auto& row : all_four("whole")) want.push_back(std::move(row));
  EXPECT_EQ(grants(), nlohmann::json::array({want, nlohmann::json::array({"missed", "trimmed", "whole"})}));

  // After the upgrade: an account that has not had its defaults gets them
  // from the next apply, and the administrator's removal still stands.
  m.sql(
      "CREATE user:later SET email = 'later@example.com', password_hash = 'x';"
      "DELETE access_grant WHERE user = user:later; DELETE capability_grant_given:later;");
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  for (auto& row : all_four("later")) want.push_back(std::move(row));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(grants(), nlohmann::json::array({want, nlohmann::json::array({"later", "missed", "trimmed", "whole"})}));
}

// A root's first administrator, made as the placement makes it, owns the
// module's default views; a root placed by an earlier build, whose
// administrator came without them, gets them from its next apply, once: a
// view an administrator deletes afterwards stays deleted.
TEST(ApplyModuleSchema, ARootsFirstAdministratorOwnsTheDefaultViewsAndAnEarlierRootGetsThemOnce) {
  test::TestDatabase root{"root", test::fresh_database().ns};
  test::define_strict_database(root);
  Module m(root);
  use_template_package(m);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
  m.sql("CREATE module:root SET name = 'Root', key = 'root' RETURN NONE;");
  auto made = test::run(
      registry::create_root_account(m.client, {"first", "First", "first@example.com", "correct horse battery", true}));
  ASSERT_TRUE(made) << made.error().text();
  const auto views = [&m] { return m.sql("RETURN array::sort(SELECT VALUE [record::id(id), owner] FROM view);")[0]; };
  const auto both = nlohmann::json::parse(R"([["files", "user:first"], ["links", "user:first"]])");
  EXPECT_EQ(views(), both);

  // What the earlier build left: an administrator, no views, no mark.
  m.sql("DELETE view; DELETE module_mark:default_views_completed;");
  auto upgraded = m.apply();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(views(), both);
  m.sql("DELETE view;");
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(views(), nlohmann::json::array());
}

// A root moved or copied away from the folder its bucket was defined in:
// the sync finds the bucket's source unchanged (the ledger hashes it before
// the root is filled in), so the apply points the bucket at the root it
// applies, its other clauses kept, and an account made while the bucket
// looked elsewhere gets its defaults.
TEST(ApplyModuleSchema, TheBucketFollowsAMovedRoot) {
  Module m;
  use_template_package(m);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
  const auto backend = [&m] {
    return m.sql("RETURN (INFO FOR DB STRUCTURE).buckets[WHERE name = 'repo'][0].backend;")[0];
  };
  ASSERT_EQ(backend(), module::repo_bucket_backend(m.root));
  const std::string repo_ddl = m.sql("INFO FOR DB;")[0]["buckets"]["repo"];

  const std::string earlier = "file:" + (m.dir.path() / "earlier-place").string();
  auto elsewhere = session::rebind_repo_bucket_ddl(repo_ddl);
  ASSERT_TRUE(elsewhere) << repo_ddl;
  m.sql("LET $modern_backend = " + json_string_literal(earlier) + "; " + *elsewhere + ";");
  ASSERT_EQ(backend(), earlier);
  m.sql(
      "CREATE user:meanwhile SET email = 'meanwhile@example.com', password_hash = 'x' RETURN NONE;"
      "DELETE access_grant WHERE user = user:meanwhile; DELETE capability_grant_given:meanwhile;");

  auto applied = m.apply();
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(backend(), module::repo_bucket_backend(m.root));
  EXPECT_EQ(m.sql("INFO FOR DB;")[0]["buckets"]["repo"], repo_ddl);
  EXPECT_EQ(m.sql("RETURN array::sort(SELECT VALUE path_prefix FROM access_grant WHERE user = user:meanwhile);")[0],
            nlohmann::json::parse(R"(["system/heartbeats/", "system/packs/", "system/techniques/", "system/tools/"])"));
}

// The names in a folder of a module, as the disk holds them.
std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// A module whose bucket an earlier kernel defined lower-cases every key, so
// each home's README and Cortex card, and a Cortex forked elsewhere, are
// readme.md on disk. The upgrade's apply has the bucket keep keys and names
// them README.md, a person's edits and all; where a README.md is beside one
// already, the lower-case file goes only when it holds nothing more, and
// otherwise both stay and the apply says so. Other lower-case files keep
// their names, and the work is done once.
TEST(ApplyModuleSchema, TheReadmesALowerCasingBucketMadeTakeTheirNames) {
  Module m;
  use_template_package(m);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
  m.sql("DEFINE BUCKET OVERWRITE repo BACKEND " + json_string_literal("file:" + m.root.string()) +
        " PERMISSIONS NONE COMMENT 'the earlier kernel';"
        "DELETE module_mark:readme_names_kept;"
        "CREATE user:ann SET name = 'Ann', email = 'ann@example.com', password_hash = 'x';"
        "CREATE user:bea SET name = 'Bea', email = 'bea@example.com', password_hash = 'x';"
        "CREATE user:cy SET name = 'Cy', email = 'cy@example.com', password_hash = 'x';"
        "CREATE user:bot SET name = 'Bot', email = 'bot@example.com', password_hash = 'x', kind = 'agent';"
        "RETURN fn::cortex_fork('projects/alpha');"
        "file::put(type::file('repo', 'notes/readme.md'), '# notes of my own');"
        "CREATE repo_node SET dir = 'projects/alpha/', name = 'readme', file_type = 'md';"
        "CREATE repo_node SET dir = 'notes/', name = 'readme', file_type = 'md';");
  const auto home = [&](std::string_view key) { return m.root / "users" / key; };
  for (const auto* key : {"ann", "bea", "cy"}) {
    ASSERT_EQ(names_in(home(key)), (std::set<std::string>{"cortex", "readme.md"})) << key;
    ASSERT_EQ(names_in(home(key) / "cortex"), std::set<std::string>{"readme.md"}) << key;
  }
  ASSERT_EQ(names_in(m.root / "projects/alpha"), std::set<std::string>{"readme.md"});
  const std::string card = test::read_file(home("cy") / "cortex/readme.md");
  // Ann edited hers; Bea wrote a README.md of her own beside hers and a card
  // beside the untouched one; Cy's README.md is a copy of hers.
  write_file(home("ann") / "readme.md", "# Ann\n\nmy own words\n");
  write_file(home("bea") / "README.md", "# Bea, written again\n");
  write_file(home("bea") / "cortex/README.md", "---\ncortex: 1\n---\n# my card\n");
  write_file(home("cy") / "README.md", test::read_file(home("cy") / "readme.md"));
  const std::string bea_lower = test::read_file(home("bea") / "readme.md");

  ::testing::internal::CaptureStderr();
  auto upgraded = m.apply();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(m.sql("RETURN (INFO FOR DB STRUCTURE).buckets[WHERE name = 'repo'][0].backend;")[0],
            module::repo_bucket_backend(m.root));

  EXPECT_EQ(names_in(home("ann")), (std::set<std::string>{"README.md", "cortex"}));
  EXPECT_EQ(test::read_file(home("ann") / "README.md"), "# Ann\n\nmy own words\n");
  EXPECT_EQ(names_in(home("ann") / "cortex"), std::set<std::string>{"README.md"});
  EXPECT_EQ(test::read_file(home("ann") / "cortex/README.md"), card);
  EXPECT_EQ(names_in(home("bea")), (std::set<std::string>{"README.md", "cortex", "readme.md"}));
  EXPECT_EQ(test::read_file(home("bea") / "README.md"), "# Bea, written again\n");
  EXPECT_EQ(test::read_file(home("bea") / "readme.md"), bea_lower);
  EXPECT_NE(said.find("users/bea/readme.md stays beside users/bea/README.md: their texts differ"), std::string::npos)
      << said;
  EXPECT_EQ(names_in(home("bea") / "cortex"), std::set<std::string>{"README.md"});
  EXPECT_EQ(test::read_file(home("bea") / "cortex/README.md"), "---\ncortex: 1\n---\n# my card\n");
  EXPECT_EQ(names_in(home("cy")), (std::set<std::string>{"README.md", "cortex"}));
  EXPECT_EQ(names_in(m.root / "projects/alpha"), std::set<std::string>{"README.md"});
  EXPECT_EQ(names_in(m.root / "notes"), std::set<std::string>{"readme.md"});
  EXPECT_FALSE(stdfs::exists(home("bot")));
  // New homes land under their names, and bootstrap's reads find them.
  m.sql("CREATE user:dee SET name = 'Dee', email = 'dee@example.com', password_hash = 'x';");
  EXPECT_EQ(names_in(home("dee")), (std::set<std::string>{"README.md", "cortex"}));

  // Once done, never again: a lower-case file made later is someone's own.
  write_file(home("dee") / "cortex/readme.md", "mine, lower case on purpose");
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(names_in(home("dee") / "cortex"), (std::set<std::string>{"README.md", "readme.md"}));
}

// A bucket whose folder the front may not open answers the declaration's
// look-up with an error (as this engine does for a folder outside the ones it
// was started to allow). The defaults then wait: the fill and the apply go
// through, nothing is given and nothing is marked as given.
TEST(ApplyModuleSchema, UnreadableModuleFilesNeverStopTheApplyForTheDefaultGrants) {
  Module m;
  use_template_package(m);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
  m.sql(
      "CREATE user:waiting SET email = 'waiting@example.com', password_hash = 'x' RETURN NONE;"
      "DELETE access_grant WHERE user = user:waiting; DELETE capability_grant_given:waiting;"
      "DEFINE FUNCTION OVERWRITE fn::capability_declaration_visible() -> bool {"
      "  THROW 'File access denied: /kavro-earlier-place/root'; } PERMISSIONS FULL;");
  const auto given = [&m] {
    return m.sql(
        "RETURN array::len(SELECT id FROM access_grant WHERE user = user:waiting);"
        "RETURN record::exists(capability_grant_given:waiting);");
  };

  auto filled = test::run(fill_default_capability_grants(m.client));
  ASSERT_TRUE(filled) << filled.error().text();
  EXPECT_EQ(given(), nlohmann::json::array({0, false}));
  auto applied = m.apply();
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(given(), nlohmann::json::array({0, false}));
}

// The earlier kernel's connection table, as modules applied it.
constexpr std::string_view kEarlierBotMcp =
    "DEFINE TABLE bot_mcp TYPE NORMAL SCHEMAFULL PERMISSIONS FOR select WHERE fn::session_live() "
    "FOR create, update, delete WHERE fn::session_admin() COMMENT \"remote MCP servers that bots of this module may "
    "use\";\n"
    "DEFINE FIELD name ON bot_mcp TYPE string ASSERT $value = /^[a-z0-9]+(-[a-z0-9]+)*$/ AND string::len($value) <= 64 "
    "COMMENT \"the connection's name; unique\";\n"
    "DEFINE FIELD url ON bot_mcp TYPE string ASSERT string::starts_with($value, \"https://\") OR "
    "string::starts_with($value, \"http://\") COMMENT \"the MCP endpoint of the remote server\";\n"
    "DEFINE FIELD auth ON bot_mcp TYPE string DEFAULT \"bearer\" ASSERT $value IN [\"bearer\", \"oauth\"] "
    "COMMENT \"how the connection authenticates; its secret is in the secret store\";\n"
    "DEFINE FIELD bots ON bot_mcp TYPE array<record<bot>> DEFAULT [] COMMENT \"the bots this connection serves\";\n"
    "DEFINE FIELD tools ON bot_mcp TYPE array<string> DEFAULT [] COMMENT \"the remote tools bots may call; empty "
    "allows none\";\n"
    "DEFINE FIELD use_rule ON bot_mcp TYPE string DEFAULT \"ask\" ASSERT $value IN [\"ask\", \"allow\"] "
    "COMMENT \"whether a call waits for a person's approval\";\n"
    "DEFINE FIELD enabled ON bot_mcp TYPE bool DEFAULT true COMMENT \"a disabled connection is never used\";\n"
    "DEFINE FIELD updated_at ON bot_mcp TYPE datetime VALUE time::now() COMMENT \"last change\";\n"
    "DEFINE INDEX bot_mcp_name_unique ON bot_mcp FIELDS name UNIQUE COMMENT \"one connection per name\";\n";

// A module with connections of the earlier shape takes the current one
// unattended: new fields are optional, the rule names widen the use rule,
// and the retired fields are reviewed removals; the rows stay.
TEST(ApplyModuleSchema, EarlierConnectionsUpgradeInPlace) {
  Module m;
  write_file(m.root / "database/schema/020_tables/bot_mcp.surql", std::string(kEarlierBotMcp));
  auto first = m.apply();
  ASSERT_TRUE(first) << first.error().text();
  m.sql(
      "CREATE bot_mcp:docs SET name = 'docs', url = 'https://docs.example/mcp', tools = ['search'], use_rule = 'ask';");

  write_file(
      m.root / "database/schema/020_tables/bot_mcp.surql",
      test::read_file(kavro::test::source_dir() / "module-template/system/database/schema/020_tables/bot_mcp.surql"));
  auto upgraded = m.apply();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_EQ(m.field("bot_mcp", "bots"), "");
  EXPECT_EQ(m.field("bot_mcp", "tools"), "");
  EXPECT_NE(m.field("bot_mcp", "credential_key"), "");
  const auto row = m.sql("SELECT name, url, use_rule, enabled, tools FROM ONLY bot_mcp:docs;")[0];
  EXPECT_EQ(row.dump(), R"({"enabled":true,"name":"docs","url":"https://docs.example/mcp","use_rule":"ask"})");
  // The row takes writes under the new definitions.
  m.sql("UPDATE bot_mcp:docs SET use_rule = 'mcp_use_admins', allow_private = false;");
  auto again = m.apply();
  ASSERT_TRUE(again) << again.error().text();
}

TEST(MigrationStatements, FailuresAreNumberedAndCategorised) {
  Module m;
  auto ok = test::run(run_migration_statements(m.client, "RETURN 1; RETURN 'a';"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(json::write_compact((*ok)[1]), "\"a\"");
  auto thrown = test::run(run_migration_statements(m.client, "RETURN 1; THROW 'secret';"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(),
            R"(schema_migration: statement failure: [{"category":"assertion_failed","statement":2}])");
  auto last = test::run(query_last_result(m.client, "RETURN 1; RETURN 2;"));
  ASSERT_TRUE(last);
  EXPECT_EQ(json::write_compact(*last), "2");
}

}  // namespace
}  // namespace kavro::schema_apply

namespace kavro::schema_apply {
namespace {

// A definition of an installed pack's extension folder that was dropped live
// is recreated by the next apply, like any other declared definition.
TEST(ApplyModuleSchema, RestoresAnInstalledPacksDroppedField) {
  Module m;
  write_file(m.root / "pack-lock.json", R"({"packs":[{"bound_prefix":"acme"}]})");
  write_file(m.root / "database/schema/900_extension/acme/010_notes.surql",
             "DEFINE TABLE acme_note SCHEMAFULL PERMISSIONS FULL COMMENT 'notes';\n"
             "DEFINE FIELD body ON acme_note TYPE string COMMENT 'body';\n");
  auto first = m.apply();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(m.field("acme_note", "body").find("TYPE string"), std::string::npos);
  m.sql("REMOVE FIELD body ON acme_note;");
  ASSERT_EQ(m.field("acme_note", "body"), "");
  auto second = m.apply();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(m.field("acme_note", "body").find("TYPE string"), std::string::npos);
}

}  // namespace
}  // namespace kavro::schema_apply
