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

// Checks how a shipped schema is compared with a live database and how what is lacking is put
// back. Most tests feed parsed JSON or small schema files to one function at a time: the name
// match, the missing list, the file walk, the declared list, the statement ending and the pairing
// of table answers. Two tests then do the same against a real database, where an INFO answer is
// compared and a whole restore is run. The definitions built by def share one statement text, so
// those results rest on kind, name and table.
ShippedDefinition def(std::string kind, std::string name, std::optional<std::string> on = std::nullopt) {
  return ShippedDefinition{std::move(kind), std::move(name), std::move(on), "DEFINE ..."};
}

// A name as the schema files write it has to match the key under which an INFO answer lists it,
// and the two differ by kind. A wrong match either hides a missing definition or reports one that
// is there.
TEST(LiveInventory, NameForms) {
  const auto fns = test::json_value(R"({"slug":"DEFINE FUNCTION fn::slug"})");
  // The listing holds the bare key "slug", so the "fn::" of the wanted name is left out of the
  // match. The reverse does not hold: further down, a key "fn::x" is no match for a function named
  // "x".
  EXPECT_TRUE(info_lists_name(fns, "function", "fn::slug"));
  EXPECT_FALSE(info_lists_name(fns, "function", "slug2"));
  // The engine lists tables by their raw name and fields by their
  // identifier form: {"tables":{"a`b":…}}, {"fields":{"`my f`":…}}.
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"a`b":"x"})"), "table", "a`b"));
  // Inside the raw string JSON still reads `\\` as one backslash, so the key becomes the quoted
  // identifier with an escaped backtick. That is the field a`b, which as a table name would be
  // listed without any quoting.
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"`a\\`b`":"x"})"), "field", "a`b"));
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"`my f`":"x"})"), "field", "my f"));
  EXPECT_FALSE(info_lists_name(test::json_value(R"({"fn::x":"x"})"), "function", "x"));
  // Parameters are written with a leading "$" but listed without it.
  EXPECT_TRUE(info_lists_name(test::json_value(R"({"limit":"x"})"), "param", "$limit"));
  // In plain characters the input is a\b`c. The backslash is doubled and the backtick gets a
  // backslash in front, then the whole is put in backticks.
  EXPECT_EQ(escape_backtick_ident("a\\b`c"), "`a\\\\b\\`c`");
  EXPECT_EQ(escape_backtick_ident("email"), "email");
  // One capital letter is enough to have a name quoted, while the all-lowercase "email" stays
  // bare.
  EXPECT_EQ(escape_backtick_ident("Email"), "`Email`");
}

TEST(LiveInventory, ListsMissingDefinitionsTablesFirst) {
  // The database has table t0 and user admin. Its functions and params members are present but
  // empty, which means "none defined" and is not the same as a member that is absent, as the halt
  // cases below show.
  const auto db = test::json_value(R"({"tables":{"t0":""},"functions":{},"users":{"admin":""},"params":{}})");
  const TableInfoMap tables{{"t0", test::json_value(R"({"fields":{"a":""},"events":{},"indexes":{}})")}};
  // The input mixes the kinds on purpose. Field a is in t0's info and admin is among the users, so
  // both drop out. Field x names a table that the database does not list, so it counts as missing
  // although no table info was passed for it.
  auto missing = find_missing_definitions(
      {def("field", "f", "t0"), def("table", "t"), def("function", "fn::g"), def("table", "u"), def("field", "a", "t0"),
       def("field", "x", "nowhere"), def("user", "admin", "DATABASE")},
      db, tables);
  ASSERT_TRUE(missing) << missing.error();
  std::vector<std::string> names;
  for (const auto& d : *missing) names.push_back(d.name);
  // The tables t and u move to the front, ahead of field f, which came first in the input. The
  // rest keep their input order, so a table is in place before a definition that may refer to it.
  EXPECT_EQ(names, (std::vector<std::string>{"t", "u", "f", "fn::g", "x"}));

  struct Case {
    std::string_view name;
    std::vector<ShippedDefinition> defs;
    std::string db;
    std::string_view want;
  };
  // The first two rows pass no definitions at all, so the shape of the INFO FOR DB answer is
  // checked even when there is nothing to look up. In the index row t9 is listed by the database
  // but has no entry in the table map, which halts; a table that is not listed at all would only
  // make its index missing.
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
    // The table map is empty in each case. A missing functions member halts only the row that asks
    // for a function; the others without it stop for their own reason.
    auto r = find_missing_definitions(c.defs, test::json_value(c.db), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// The tree holds one example of each kind of entry the walk must take or leave, and the later
// steps add and remove files in it, so their order matters.
TEST(LiveInventory, WalksManagedFilesAndNoticesUnpackedSchema) {
  test::TempDir dir;
  const auto root = dir.path();
  test::write_file(root / "020_tables/repo_node.surql", "DEFINE TABLE x;");
  test::write_file(root / "020_tables/my_table.surql", "DEFINE TABLE x;");
  // A file called just ".surql" has no stem, and the next one has its extension in capitals.
  // Neither appears in the expected lists.
  test::write_file(root / "020_tables/.surql", "DEFINE TABLE x;");
  test::write_file(root / "020_tables/x.SURQL", "DEFINE TABLE x;");
  test::write_file(root / "900_extension/acme/x.surql", "DEFINE TABLE x;");
  // The link points at a file that the walk already finds. Following it would add link.surql as a
  // further entry.
  stdfs::create_symlink(root / "020_tables/my_table.surql", root / "link.surql");
  std::vector<std::string> files;
  ASSERT_TRUE(collect_schema_files(root, root, files));
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(root / "020_tables/my_table.surql").string(),
                                             (root / "020_tables/repo_node.surql").string()}));
  // The extension folders of installed packs count; an unowned one does not.
  test::write_file(root / "900_extension/acmex/y.surql", "DEFINE TABLE y;");
  std::vector<std::string> packed;
  // With "acme" as an installed pack its folder is collected, but "acmex" is not, although it
  // begins with the same letters: the folder name must match as a whole.
  ASSERT_TRUE(collect_schema_files(root, root, packed, {"acme"}));
  std::sort(packed.begin(), packed.end());
  EXPECT_EQ(packed, (std::vector<std::string>{(root / "020_tables/my_table.surql").string(),
                                              (root / "020_tables/repo_node.surql").string(),
                                              (root / "900_extension/acme/x.surql").string()}));
  // The folder of the pack that is not installed has to go before the scans below, since a file in
  // such a folder raises the notice by itself.
  stdfs::remove_all(root / "900_extension/acmex");
  auto missing = collect_schema_files(root, root / "nope", files);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("database: schema apply could not read " + (root / "nope").string()));

  // The flag is passed in and set by the scan. It is put back to false before a scan that must
  // prove something anew, because a true left over from an earlier call would hide a scan that
  // found nothing.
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
  // The flag is still false from the check above, so no reset is needed here or before the scan of
  // the changed copy.
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_FALSE(noticed);
  test::write_file(root / "020_tables/module_service.surql", shipped + "\n");
  scan_unpacked_schema(root, root, {"acme"}, noticed);
  EXPECT_TRUE(noticed);
  stdfs::remove(root / "020_tables/module_service.surql");
  // The scan before this one left the flag true, so without the reset the check for the "other"
  // pack would pass on the old value.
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

  // The answers come back in statement order: index 0 is the database, index 1 the table note. The
  // comparison below depends on that.
  auto info = test::run(read_live_info(*client, "INFO FOR DB; INFO FOR TABLE note;"));
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->size(), 2u);
  // Of the seven definitions the database has four: the table note, its field title, fn::slug and
  // $limit. That leaves body, fn::gone and archive, and archive moves from last to first because
  // it is a table.
  const std::vector<ShippedDefinition> shipped{
      def("table", "note"),   def("field", "title", "note"), def("field", "body", "note"), def("function", "fn::slug"),
      def("param", "$limit"), def("function", "fn::gone"),   def("table", "archive")};
  auto missing = find_missing_definitions(shipped, (*info)[0], {{"note", (*info)[1]}});
  ASSERT_TRUE(missing) << missing.error();
  std::vector<std::string> names;
  for (const auto& d : *missing) names.push_back(d.kind + " " + d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"table archive", "field body", "function fn::gone"}));

  // An error raised by a statement makes the whole read fail with the engine's message, so it
  // cannot pass for an inventory that lists nothing.
  auto failed = test::run(read_live_info(*client, "THROW 'no info';"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "database: SurrealDB statement error(s):\nAn error occurred: no info");
}

// The declared list: one entry per kind, name and table in first-seen
// order, a later file's statement taking the place of an earlier one; the
// extension area only for installed packs.
TEST(RestoreMissing, TheDeclaredListKeepsTheFirstPlaceAndTheLastStatement) {
  test::TempDir dir;
  const auto schema = dir.path() / "schema";
  test::write_file(schema / "010_tables/note.surql",
                   "DEFINE TABLE note SCHEMAFULL COMMENT 'notes';\n"
                   "DEFINE FIELD body ON note TYPE string COMMENT 'first';\n"
                   "DEFINE FIELD title ON note TYPE string COMMENT 'title';\n");
  // This file is read after 010_tables/note.surql. Its first line repeats note.body, while body on
  // memo is an entry of its own because the table is part of what identifies a field.
  test::write_file(schema / "020_more/body.surql",
                   "DEFINE FIELD body ON note TYPE option<string> COMMENT 'later';\n"
                   "DEFINE FIELD body ON memo TYPE string COMMENT 'memo';\n"
                   "DEFINE FUNCTION fn::greet($n: string) { RETURN $n; } COMMENT 'greet';\n");
  test::write_file(schema / "900_extension/crm/deal.surql", "DEFINE TABLE crm_deal COMMENT 'deals';\n");
  test::write_file(schema / "900_extension/other/x.surql", "DEFINE TABLE other_x COMMENT 'x';\n");
  // The star marks an entry whose statement is the one from the later file, so one string shows
  // both the place and the source of a definition.
  const auto listed = [&](const std::vector<std::string>& prefixes) {
    auto declared = declared_schema_definitions(schema, prefixes);
    EXPECT_TRUE(declared) << declared.error().text();
    std::vector<std::string> out;
    // EXPECT_TRUE does not end the lambda, so value_or gives an empty list after a failure where a
    // plain dereference would be undefined.
    for (const auto& d : declared.value_or(std::vector<ShippedDefinition>{})) {
      out.push_back(d.kind + " " + definition_label(d) +
                    (d.statement.find("'later'") != std::string::npos ? " *" : ""));
    }
    return out;
  };
  // note.body stays second, where the first file put it, yet carries the star of the later
  // statement. Without installed packs neither extension table is listed.
  EXPECT_EQ(listed({}), (std::vector<std::string>{"table note", "field note.body *", "field note.title",
                                                  "field memo.body", "function fn::greet"}));
  EXPECT_EQ(listed({"crm"}).back(), "table crm_deal");
  auto none = declared_schema_definitions(dir.path() / "nowhere");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "database: schema apply could not read " + (dir.path() / "nowhere").string());
}

// A statement is sent with its final ";", which the restore adds where the
// source left it out; white space after the last one does not count.
TEST(RestoreMissing, AStatementEndsInASemicolon) {
  // The last row ends in a quote; the semicolon before it belongs to the comment string, so one is
  // still added. In the fourth row it goes after the trailing white space, which is left as it
  // was.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"DEFINE TABLE t", "DEFINE TABLE t;"},
      {"DEFINE TABLE t;", "DEFINE TABLE t;"},
      {"DEFINE TABLE t;\n", "DEFINE TABLE t;\n"},
      {"DEFINE TABLE t \n", "DEFINE TABLE t \n;"},
      {"DEFINE TABLE t COMMENT ';'", "DEFINE TABLE t COMMENT ';';"},
  };
  for (const auto& [statement, want] : cases) {
    EXPECT_EQ(restore_statement_text(std::string(statement)), want) << statement;
  }
}

// The table answers pair with the tables by position, one each.
TEST(RestoreMissing, EveryTableHasItsOwnInfoAnswer) {
  const std::vector<std::string> tables{"note", "memo"};
  const auto answer = [](std::string_view text) { return test::json_value(text); };
  struct Case {
    std::vector<json::Value> results;
    std::string want;  // "" when paired
  };
  // Too few and too many answers are both refused, since a shifted list would credit one table
  // with another's fields. The bad value in the last row is second, so the error names memo.
  const std::vector<Case> cases = {
      {{answer("{}"), answer(R"({"fields":{}})")}, ""},
      {{answer("{}")}, "database: schema apply could not read INFO FOR TABLE: 1 result(s) for 2 table(s)"},
      {{answer("{}"), answer("{}"), answer("{}")},
       "database: schema apply could not read INFO FOR TABLE: 3 result(s) for 2 table(s)"},
      {{answer("{}"), answer("[]")}, "database: schema apply halted: INFO FOR TABLE memo was not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto paired = pair_table_infos(tables, c.results);
    EXPECT_EQ(paired ? std::string() : paired.error().text(), c.want);
    if (paired) {
      EXPECT_EQ(paired->size(), 2u);
      // Only the second answer has a fields member, so finding it under memo shows that the
      // pairing follows the position.
      EXPECT_TRUE(paired->at("memo").find("fields") != nullptr);
    }
  }
}

// Against the front: what the database lacks is restored from the later
// file's statement, a field on a table whose name needs quoting included;
// a statement the database refuses names its definition, and what was
// restored before it stays.
TEST(RestoreMissingDb, RestoresWhatTheDatabaseLacksAndNamesWhatItCannot) {
  const auto where = test::fresh_database();
  // The two rows with the same title do no harm until the unique index near the end of this test,
  // which they make impossible to build.
  test::expect_ok(test::root_sql(where,
                                 "DEFINE TABLE note SCHEMALESS; DEFINE FIELD title ON note TYPE string;"
                                 "DEFINE TABLE `my notes` SCHEMALESS;"
                                 "CREATE note:1 SET title = 'same'; CREATE note:2 SET title = 'same';"));
  auto client = test::run(connect_database(test::test_env_config(where, "/srv/acme")));
  ASSERT_TRUE(client) << client.error().text();
  test::TempDir dir;
  const auto schema = dir.path() / "schema";
  test::write_file(schema / "010_tables/note.surql",
                   "DEFINE TABLE note SCHEMALESS COMMENT 'notes';\n"
                   "DEFINE FIELD title ON note TYPE string COMMENT 'title';\n"
                   "DEFINE FIELD body ON note TYPE string COMMENT 'first';\n"
                   "DEFINE FIELD shelf ON `my notes` TYPE option<string> COMMENT 'shelf';\n");
  // The function statement has no final semicolon, so this run also covers the one that the
  // restore adds.
  test::write_file(schema / "020_more/body.surql",
                   "DEFINE FIELD body ON note TYPE option<string> COMMENT 'later';\n"
                   "DEFINE FUNCTION fn::greet($n: string) { RETURN 'hi ' + $n; } COMMENT 'greet'\n");
  const auto restored = test::run(restore_missing_definitions(*client, schema));
  ASSERT_TRUE(restored) << restored.error().text();
  // The result is read back over a separate root query and not through the client that did the
  // restore.
  const auto note = test::expect_ok(test::root_sql(where, "INFO FOR TABLE note;"))[0]["fields"];
  ASSERT_TRUE(note.contains("body")) << note.dump();
  EXPECT_NE(note["body"].get<std::string>().find("'later'"), std::string::npos) << note.dump();
  EXPECT_TRUE(test::expect_ok(test::root_sql(where, "INFO FOR TABLE `my notes`;"))[0]["fields"].contains("shelf"));
  EXPECT_EQ(test::expect_ok(test::root_sql(where, "RETURN fn::greet('you');"))[0], "hi you");
  // Nothing left to restore: the reads alone, and no failure.
  ASSERT_TRUE(test::run(restore_missing_definitions(*client, schema)));

  // A unique index over rows that repeat a title cannot be built.
  test::write_file(schema / "030_index/title.surql",
                   "DEFINE FIELD kept ON note TYPE option<string> COMMENT 'kept';\n"
                   "DEFINE INDEX note_title ON note FIELDS title UNIQUE COMMENT 'one title each';\n");
  // The file lists the field kept before the index, so the field is restored by the time the index
  // is refused. Only the start of the message is compared, as the rest is the engine's own
  // wording.
  auto refused = test::run(restore_missing_definitions(*client, schema));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("database: schema apply could not restore index note.note_title: database: "))
      << refused.error().text();
  // The field survives the failed call, so the restore is not one transaction. A later run finds
  // kept in place and has only the index left to do.
  EXPECT_TRUE(test::expect_ok(test::root_sql(where, "INFO FOR TABLE note;"))[0]["fields"].contains("kept"));
  EXPECT_FALSE(test::expect_ok(test::root_sql(where, "INFO FOR TABLE note;"))[0]["indexes"].contains("note_title"));
}

}  // namespace
}  // namespace kavro::db
