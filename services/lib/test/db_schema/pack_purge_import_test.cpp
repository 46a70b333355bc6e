// A purged pack's removal statements, built from the pack's checked schema
// and imported on the front, leave none of its definitions behind.

#include <algorithm>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "pack/content_checks.hpp"
#include "pack/pack_import.hpp"
#include "pack/pack_removal_statements.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {

// Holds definitions that live inside a table (field, index, event) and ones that stand at database
// level. The API is known by its path and not by a crm__ name, so a removal that went by the
// prefix alone would miss it.
constexpr const char* kPackSchema =
    "DEFINE TABLE crm__deal SCHEMAFULL COMMENT 'deals';\n"
    "DEFINE FIELD crm__status ON crm__deal TYPE option<string> COMMENT 'status';\n"
    "DEFINE INDEX crm__by_status ON crm__deal FIELDS crm__status COMMENT 'by status';\n"
    "DEFINE EVENT crm__changed ON crm__deal WHEN $event = 'UPDATE' THEN {} COMMENT 'changed';\n"
    "DEFINE FUNCTION fn::crm__score($n: number) { RETURN $n * 2; } COMMENT 'score';\n"
    "DEFINE PARAM $crm__limit VALUE 10 COMMENT 'limit';\n"
    "DEFINE ANALYZER crm__words TOKENIZERS blank FILTERS lowercase COMMENT 'words';\n"
    "DEFINE API \"/crm/deals\" FOR get THEN { RETURN { status: 200, body: [] }; } COMMENT 'deals';\n";

// Follows the whole path: the pack's files are checked, the objects found there become REMOVE
// statements, those are imported, and the database is then asked what is left.
TEST(PackPurgeImport, RemovalStatementsLeaveNoneOfThePacksDefinitions) {
  test::TempDir module;
  test::write_file(module.path() / "system/database/schema/010_kernel/tables.surql",
                   "DEFINE TABLE user SCHEMAFULL COMMENT 'people';\n");
  const auto folder = module.path() / "system/packs/crm";
  test::write_file(folder / "pack.json", R"({"id":"crm","name":"crm","version":"1.0.0","prefix":"crm","kavro":"*"})");
  test::write_file(folder / "database/schema/crm.surql", kPackSchema);
  auto checked = pack::check_pack_at_prefix(module.path(), folder, "crm");
  ASSERT_TRUE(checked) << checked.error();
  auto statements = pack::pack_schema_removal_statements("crm", checked->objects);
  ASSERT_TRUE(statements) << statements.error();
  // The path has to be quoted in the statement, unlike the names of the other kinds.
  EXPECT_NE(std::ranges::find(*statements, "REMOVE API IF EXISTS \"/crm/deals\";"), statements->end());

  const auto where = test::fresh_database();
  // The schema is applied directly, without the pack code. The row means that a table with data
  // has to go, and keep shows later that other tables stay.
  test::expect_ok(test::root_sql(where, std::string(kPackSchema) + "DEFINE TABLE keep SCHEMALESS;\n"
                                                                   "CREATE crm__deal:1 SET crm__status = 'open';"));
  auto before = test::expect_ok(test::root_sql(where, "INFO FOR DB;"));
  // Makes sure that the database reports these kinds at all; otherwise the loop at the end would
  // walk empty objects and pass without proving anything.
  ASSERT_FALSE(before[0]["apis"].empty()) << before[0].dump();
  ASSERT_FALSE(before[0]["analyzers"].empty()) << before[0].dump();
  config::EnvConfig config;
  const auto& front = test::db_front();
  config.customer = "acme";
  config.module_root = "/srv/acme";
  config.surreal_user = front.user;
  config.surreal_pass = front.pass;
  config.surreal_endpoint = front.endpoint;
  // Namespace and database are names that must not be used; the import's target is set in the
  // PackImportModule below.
  config.surreal_namespace = "unused";
  config.surreal_database = "unused";
  pack::PackImportModule target;
  target.target.module_root = "/srv/acme";
  target.system_namespace = where.ns;
  target.system_database = where.db;
  auto imported = test::run(pack::import_pack_surql(target, config, *statements));
  ASSERT_TRUE(imported) << imported.error();

  auto info = test::expect_ok(test::root_sql(where, "INFO FOR DB;"));
  const auto& db = info[0];
  // These are the kinds that INFO FOR DB lists. Fields, indexes and events belong to their table
  // and go when it is removed, so they need no round of their own.
  for (const char* kind : {"tables", "functions", "params", "analyzers", "apis"}) {
    // Has to be fatal: db is const, and operator[] with a missing key on a const JSON object is
    // undefined behaviour.
    ASSERT_TRUE(db.contains(kind)) << kind << ": " << db.dump();
    for (const auto& [name, definition] : db[kind].items()) {
      EXPECT_EQ(name.find("crm"), std::string::npos)
          << kind << " keeps " << name;  // absence-marker: structural (definition names)
      // Looks into the definition as well as the name, for a route that is still mentioned there.
      // It searches for "/crm/" with its slashes, so other uses of the letters do not count.
      EXPECT_EQ(definition.dump().find("/crm/"), std::string::npos)
          << kind << " keeps " << definition.dump();  // absence-marker: structural (definitions)
    }
  }
  EXPECT_TRUE(db["tables"].contains("keep"));
}

}  // namespace
}  // namespace kavro::db
