// Pack removal import into a module's system database on the front.

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "pack/pack_import.hpp"
#include "run_awaitable.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace {

// The endpoint and login are those of the test database, but namespace and database are
// deliberately wrong names: the import has to take its target from the PackImportModule, not from
// here.
config::EnvConfig config_for() {
  const auto& front = test::db_front();
  config::EnvConfig c;
  c.customer = "acme";
  c.module_root = "/srv/acme";
  c.surreal_user = front.user;
  c.surreal_pass = front.pass;
  c.surreal_endpoint = front.endpoint;
  c.surreal_namespace = "unused";
  c.surreal_database = "unused";
  return c;
}

// Carries the fresh database's namespace and name, which decide where the statements run.
pack::PackImportModule module_for(const test::TestDatabase& where) {
  pack::PackImportModule m;
  m.target.module_root = "/srv/acme";
  m.system_namespace = where.ns;
  m.system_database = where.db;
  return m;
}

// OPTION IMPORT has to come first. An empty statement leaves a blank line, and a newline that a
// statement already ends with is not doubled.
TEST(PackImport, ScriptShape) {
  EXPECT_EQ(pack::surql_import_script({"REMOVE TABLE a;", "", "REMOVE TABLE b;\n"}),
            "OPTION IMPORT;\nREMOVE TABLE a;\n\nREMOVE TABLE b;\n");
}

TEST(PackImport, RunsStatementsInTheModuleDatabase) {
  const auto where = test::fresh_database();
  test::expect_ok(test::root_sql(where, "DEFINE TABLE pack_notes SCHEMALESS; DEFINE TABLE keep SCHEMALESS;"));
  auto r = test::run(pack::import_pack_surql(module_for(where), config_for(), {"REMOVE TABLE pack_notes;"}));
  ASSERT_TRUE(r) << r.error();
  auto info = test::expect_ok(test::root_sql(where, "INFO FOR DB;"));
  // Checking both tables shows that the statement ran in this database and that the import left
  // the rest alone.
  EXPECT_FALSE(info[0]["tables"].contains("pack_notes"));
  EXPECT_TRUE(info[0]["tables"].contains("keep"));

  // Nothing to send: success even with nowhere to send it.
  auto offline = config_for();
  offline.surreal_endpoint = "http://127.0.0.1:9";
  EXPECT_TRUE(test::run(pack::import_pack_surql(module_for(where), offline, {})));
  // The same dead endpoint with one statement has to fail, which shows that the success above came
  // from the empty list and not from a connection.
  auto unreachable = test::run(pack::import_pack_surql(module_for(where), offline, {"RETURN 1;"}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "pack: cannot open this module's system database");
}

TEST(PackImport, ARefusedImportShowsAtMost300BytesOfTheAnswer) {
  const auto where = test::fresh_database();
  // 'é' is two bytes, so byte 300 falls inside a character somewhere.
  std::string long_text;
  // Builds 1000 bytes of two-byte characters and throws them as the error, so the database's
  // answer is well over the limit.
  for (int i = 0; i < 500; ++i) long_text += "\xc3\xa9";
  auto r = test::run(pack::import_pack_surql(module_for(where), config_for(), {"THROW '" + long_text + "';"}));
  ASSERT_FALSE(r);
  const std::string prefix = "pack: removal failed: database: import failed: ";
  ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
  const auto excerpt = r.error().substr(prefix.size());
  // A cut at byte 300 either falls between two characters and keeps 300 bytes, or splits one and
  // steps back to 299. Which of the two depends on how many single-byte characters the database
  // puts before the text, so both are accepted.
  EXPECT_LE(excerpt.size(), 300u);
  EXPECT_GE(excerpt.size(), 299u);
  EXPECT_TRUE(text::is_valid_utf8(excerpt));
}

}  // namespace
}  // namespace kavro::db
