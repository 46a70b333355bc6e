// The administrator override layer on the database front: overrides land
// after the shipped schema and win; the plan halts before any write; a
// refused statement names its file; the guard's halt passes through.

#include <filesystem>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "schema_apply/admin_layer.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {
namespace stdfs = std::filesystem;

// fn::a returns 1 here and 2 in the overrides, so one call shows which definition is in force. The
// title field has a type that the permission overrides below leave out.
constexpr std::string_view kShipped =
    "DEFINE TABLE book SCHEMAFULL PERMISSIONS FULL COMMENT 'b';\n"
    "DEFINE FIELD title ON book TYPE string PERMISSIONS FULL COMMENT 'Title';\n"
    "DEFINE FUNCTION fn::a() { RETURN 1; } COMMENT 'a';\n";

// A module laid out at the top level with the shipped schema applied.
struct Module {
  test::TempDir dir;
  test::TestDatabase where = test::fresh_database();
  // Members are initialised in the order they are declared, and connect() reads where, so client
  // has to stay below it.
  DbClient client;
  // The same text goes into the module tree and into the database, so both agree on what is
  // shipped before a test adds its overrides.
  Module() : client(connect()) {
    test::write_file(dir.path() / "database/deruvudira.toml", "[project]\n");
    test::write_file(dir.path() / "database/schema/010_book.surql", kShipped);
    test::expect_ok(test::root_sql(where, kShipped));
  }
  // Throws instead of using ASSERT, because it runs in the member initialiser and returns a value,
  // while a fatal gtest assertion needs a function returning void. gtest reports the exception as
  // a failure of the test.
  DbClient connect() {
    auto client = test::run(connect_database(test::test_env_config(where, "/srv/acme")));
    if (!client) throw std::runtime_error(client.error().text());
    return std::move(*client);
  }
  // Gives the first statement's result as JSON text, so the number 1 is compared as "1".
  std::string function_result() { return test::expect_ok(test::root_sql(where, "RETURN fn::a();"))[0].dump(); }
};

// Covers a module without overrides, then one file holding two overrides, each introduced by a
// marker comment that names its kind and its target.
TEST(AdminLayer, AppliesOverridesOverTheShippedSchema) {
  Module m;
  EXPECT_TRUE(test::run(schema_apply::apply_admin_layer(m.client, m.dir.path())));  // no database/admin
  test::write_file(
      m.dir.path() / "database/admin/010_rules.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::a\n"
      "DEFINE FUNCTION OVERWRITE fn::a() { RETURN 2; } COMMENT 'a2';\n"
      "-- KAVRO ADMIN OVERRIDE permission field title ON book\n"
      "DEFINE FIELD OVERWRITE title ON book PERMISSIONS FOR select WHERE true FOR update NONE COMMENT 'Title';\n");
  auto r = test::run(schema_apply::apply_admin_layer(m.client, m.dir.path()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(m.function_result(), "2");
  auto info = test::expect_ok(test::root_sql(m.where, "INFO FOR TABLE book;"))[0]["fields"]["title"].get<std::string>();
  // The override states no TYPE, so finding it here shows that a permission override changes the
  // permissions and carries the rest of the shipped field over.
  EXPECT_NE(info.find("TYPE string"), std::string::npos) << info;  // the shipped type kept
  EXPECT_NE(info.find("FOR update NONE"), std::string::npos) << info;
}

// The first file is valid alone and the second overrides a function that is not shipped. If files
// were checked and written one after the other, fn::a would already return 2 when the second one
// halts.
TEST(AdminLayer, PlansEverythingBeforeWriting) {
  Module m;
  test::write_file(
      m.dir.path() / "database/admin/010_first.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() { RETURN 2; } COMMENT 'a2';\n");
  test::write_file(
      m.dir.path() / "database/admin/020_second.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::gone\nDEFINE FUNCTION OVERWRITE fn::gone() { RETURN 3; } COMMENT 'g';\n");
  // The guard already refuses an override of something not shipped.
  auto r = test::run(schema_apply::apply_admin_layer(m.client, m.dir.path()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(error::LibError::Kind::kSchemaHalt)) << r.error().text();
  // The halt names the file at fault, not the first one in order.
  EXPECT_NE(r.error().text().find("database/admin/020_second.surql"), std::string::npos);
  EXPECT_EQ(m.function_result(), "1");  // the first file was not applied either
}

// The counterpart of the planning test: the stray + in the second file gets past the plan and is
// found only when the database reads the statement. By then the first file has been written, and
// nothing rolls it back.
TEST(AdminLayer, ARefusedStatementNamesItsFileAndKeepsEarlierOnes) {
  Module m;
  test::write_file(
      m.dir.path() / "database/admin/010_first.surql",
      "-- KAVRO ADMIN OVERRIDE permission field title ON book\n"
      "DEFINE FIELD OVERWRITE title ON book PERMISSIONS FOR select WHERE true FOR update NONE COMMENT 'Title';\n");
  test::write_file(
      m.dir.path() / "database/admin/020_bad.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() { RETURN 2 +; } COMMENT 'a2';\n");
  // The capture is closed before the first assertion, since a fatal failure in between would leave
  // stderr redirected for the tests that follow.
  testing::internal::CaptureStderr();
  auto r = test::run(schema_apply::apply_admin_layer(m.client, m.dir.path()));
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The returned text is compared whole, so a detail from the database leaking into it would fail
  // the test; the line on stderr is checked separately below.
  EXPECT_EQ(r.error().text(),
            "database: Schema apply halted: an admin override in database/admin/020_bad.surql was refused. The file "
            "stays in database/admin/.");
  EXPECT_NE(err.find("schema apply: admin override in database/admin/020_bad.surql was refused by the database\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(m.function_result(), "1");
  auto info = test::expect_ok(test::root_sql(m.where, "INFO FOR TABLE book;"))[0]["fields"]["title"].get<std::string>();
  EXPECT_NE(info.find("FOR update NONE"), std::string::npos) << info;  // the earlier file stays applied
}

// The override itself is valid SQL but has no marker comment above it, which is enough for the
// guard to halt with code 3 before the function changes.
TEST(AdminLayer, GuardHaltsAndLayoutErrorsPassThrough) {
  Module m;
  test::write_file(m.dir.path() / "database/admin/010_plain.surql",
                   "DEFINE FUNCTION OVERWRITE fn::a() { RETURN 2; };\n");
  auto halt = test::run(schema_apply::apply_admin_layer(m.client, m.dir.path()));
  ASSERT_FALSE(halt);
  ASSERT_TRUE(halt.error().is(error::LibError::Kind::kSchemaHalt)) << halt.error().text();
  EXPECT_EQ(halt.error().schema_halt()->code, 3u);
  EXPECT_EQ(m.function_result(), "1");

  // An empty directory with a client that works, so the failure can only come from reading the
  // layout.
  test::TempDir bare;
  auto incomplete = test::run(schema_apply::apply_admin_layer(m.client, bare.path()));
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(incomplete.error().text().starts_with("database: module layout is incomplete: "))
      << incomplete.error().text();
}

}  // namespace
}  // namespace kavro::db
