// The live schema inventory: name forms, the missing definitions and their
// order, the halts, the managed file walk and the unpacked-schema notice;
// read against the database front.

#include <filesystem>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "json_text.hpp"
#include "kernel/kernel_schema.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::db {
namespace {
namespace stdfs = std::filesystem;

ShippedDefinition def(std::string kind, std::string name, std::optional<std::string> on = std::nullopt) {
  return ShippedDefinition{std::move(kind), std::move(name), std::move(on), "DEFINE ..."};
}

TEST(LiveInventory, NameForms) {
  const auto fns = test::json_value(R"({"slug":"DEFINE FUNCTION fn::slug"})");
  EXPECT_TRUE(info_lists_name(fns, "function", "fn::slug"));
  EXPECT_FALSE(info_lists_name(fns, "function", "slug2"));
  // The engine lists tables by their raw name and fields by their
  // identifier form: {"tables":{"a`b":…}}, {"fields":{"`my f`":…}}.
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"a`b":"x"})"), "table", "a`b"));
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"`a\\`b`":"x"})"), "field", "a`b"));
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"`my f`":"x"})"), "field", "my f"));
  EXPECT_FALSE(info_lists_name(test::json_value(R"({"fn::x":"x"})"), "function", "x"));
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"limit":"x"})"), "param", "$limit"));
  EXPECT_EQ(escape_backtick_ident("a\\b`c"), "`a\\\\b\\`c`");
  EXPECT_EQ(escape_backtick_ident("email"), "email");
  EXPECT_EQ(escape_backtick_ident("Email"), "`Email`");
}

TEST(LiveInventory, ListsMissingDefinitionsTablesFirst) {
  const auto db = test::json_value(R"({"tables":{"t0":""},"functions":{},"users":{"admin":""},"params":{}})");
  const TableInfoMap tables{{"t0", test::json_value(R"({"fields":{"a":""},"events":{},"indexes":{}})")}};
  auto missing = find_missing_definitions(
      {def("field", "f", "t0"), def("table", "t"), def("function", "fn::g"), def("table", "u"), def("field", "a", "t0"),
       def("field", "x", "nowhere"), def("user", "admin", "DATABASE")},
      db, tables);
  ASSERT_TRUE(missing) << missing.error();
  std::vector<std::string> names;
  for (const auto& d : *missing) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t", "u", "f", "fn::g", "x"}));

  struct Case {
    std::string_view name;
    std::vector<ShippedDefinition> defs;
    std::string db;
    std::string_view want;
  };
  const Case cases[] = {
      {"no tables member", {}, R"({"functions":{}})", "schema apply halted: INFO FOR DB has no tables object"},
      {"not an object", {}, "[]", "schema apply halted: INFO FOR DB was not an object"},
      {"root user",
       {def("user", "boss", "ROOT")},
       R"({"tables":{}})",
       "schema apply halted: user boss is scoped to ROOT"},
      {"namespace",
       {def("namespace", "n")},
       R"({"tables":{}})",
       "schema apply halted: namespace n is not a restorable definition"},
      {"field without table", {def("field", "f")}, R"({"tables":{}})", "schema apply halted: field f has no table"},
      {"table info not read",
       {def("index", "i", "t9")},
       R"({"tables":{"t9":""}})",
       "schema apply halted: INFO FOR TABLE t9 was not read"},
      {"no functions member",
       {def("function", "fn::f")},
       R"({"tables":{}})",
       "schema apply halted: INFO FOR DB has no functions object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find_missing_definitions(c.defs, test::json_value(c.db), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(LiveInventory, WalksManagedFilesAndNoticesUnpackedSchema) {
  test::TempDir dir;
  const auto root = dir.path();
  test::write_file(root / "020_tables/repo_node.surql", "DEFINE TABLE x;");
  test::write_file(root / "020_tables/my_table.surql", "DEFINE TABLE x;");
  test::write_file(root / "020_tables/.surql", "DEFINE TABLE x;");
  test::write_file(root / "020_tables/x.SURQL", "DEFINE TABLE x;");
  test::write_file(root / "900_extension/acme/x.surql", "DEFINE TABLE x;");
  stdfs::create_symlink(root / "020_tables/my_table.surql", root / "link.surql");
  std::vector<std::string> files;
  ASSERT_TRUE(collect_schema_files(root, root, files));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(root / "020_tables/my_table.surql").string(),
                                             (root / "020_tables/repo_node.surql").string()}));
  // The extension folders of installed packs count; an unowned one does not.
  test::write_file(root / "900_extension/acmex/y.surql", "DEFINE TABLE y;");
  std::vector<std::string> packed;
  ASSERT_TRUE(collect_schema_files(root, root, packed, {"acme"}));
  std::sort(packed.begin(), packed.end());
  EXPECT_EQ(packed, (std::vector<std::string>{(root / "020_tables/my_table.surql").string(),
                                              (root / "020_tables/repo_node.surql").string(),
                                              (root / "900_extension/acme/x.surql").string()}));
  stdfs::remove_all(root / "900_extension/acmex");
  auto missing = collect_schema_files(root, root / "nope", files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("database: schema apply could not read " + (root / "nope").string()));

  bool noticed = false;
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_TRUE(noticed);  // the kernel file
  stdfs::remove(root / "020_tables/repo_node.surql");
  noticed = false;
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_FALSE(noticed);  // only my_table and the installed pack's extension
  // A kernel file as the release ships it is not the operator's; one byte
  // more and it is.
  const std::string shipped(kernel::MODULE_SERVICE_SCHEMA);
  test::write_file(root / "020_tables/module_service.surql", shipped);
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_FALSE(noticed);
  test::write_file(root / "020_tables/module_service.surql", shipped + "\n");
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_TRUE(noticed);
  stdfs::remove(root / "020_tables/module_service.surql");
  noticed = false;
  test::write_file(root / "900_extension/other/x.surql", "DEFINE TABLE x;");
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_TRUE(noticed);
}

TEST(LiveInventoryDb, FindsTheDefinitionTheDatabaseLacks) {
  const auto where = test::fresh_database();
  test::expect_ok(test::root_sql(where,
                                 "DEFINE TABLE note SCHEMAFULL; DEFINE FIELD title ON note TYPE string;"
                                 "DEFINE FUNCTION fn::slug($t: string) { RETURN $t; }; DEFINE PARAM $limit VALUE 5;"));
  auto client = test::run(connect_database(test::test_env_config(where, "/srv/acme")));
  ASSERT_TRUE(client) << client.error().text();

  auto info = test::run(read_live_info(*client, "INFO FOR DB; INFO FOR TABLE note;"));
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->size(), 2u);
  const std::vector<ShippedDefinition> shipped{
      def("table", "note"),   def("field", "title", "note"), def("field", "body", "note"), def("function", "fn::slug"),
      def("param", "$limit"), def("function", "fn::gone"),   def("table", "archive")};
  auto missing = find_missing_definitions(shipped, (*info)[0], {{"note", (*info)[1]}});
  ASSERT_TRUE(missing) << missing.error();
  std::vector<std::string> names;
  for (const auto& d : *missing) names.push_back(d.kind + " " + d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"table archive", "field body", "function fn::gone"}));

  auto failed = test::run(read_live_info(*client, "THROW 'no info';"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "database: SurrealDB statement error(s):\nAn error occurred: no info");
}

}  // namespace
}  // namespace kavro::db
