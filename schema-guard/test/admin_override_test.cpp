/*
 * Tests the reading of override files in database/admin against the definitions shipped in
 * database/schema. The fixture writes a small schema tree into a temporary folder, each test adds
 * its own admin files, and the reader is then run over the real files on disk. The tests compare
 * exact messages and complete lists, so an extra complaint or a changed word fails them. The last
 * two tests call the merge and the name splitter directly, without files.
 */
#include "schema_guard/admin_override.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

namespace stdfs = std::filesystem;
using testing::put;

class AdminOverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One shipped object for each kind that the tests override: a table, a field, a function and
    // an event. The field's TYPE clause matters too, since the merge test expects it to survive.
    put(db(), "schema/010.surql",
        "DEFINE TABLE book SCHEMAFULL PERMISSIONS FULL COMMENT 'b';\n"
        "DEFINE FIELD title ON book TYPE string PERMISSIONS FULL COMMENT 'Title';\n"
        "DEFINE FUNCTION fn::a() { RETURN 1; } COMMENT 'a';\n"
        "DEFINE EVENT ev ON book THEN {} COMMENT 'e';\n");
    // fn::ext exists in the schema tree but under 900_extension, which lets the "extension object"
    // case show that being defined there does not make an object shipped.
    put(db(), "schema/900_extension/x.surql", "DEFINE FUNCTION fn::ext() { RETURN 1; } COMMENT 'x';\n");
  }
  stdfs::path db() const { return tmp_.path() / "database"; }
  stdfs::path schema() const { return db() / "schema"; }

  // An empty list means the overrides were accepted; otherwise it holds one line per complaint,
  // without the halt text around them. The folder is read anew at each call, so a test may change
  // files in between.
  std::vector<std::string> offenders() {
    auto r = read_admin_overrides(schema());
    if (r) return {};
    return r.error();
  }

 private:
  kavro::test::TempDir tmp_;
};

TEST_F(AdminOverrideTest, ReadsFunctionAndPermissionOverrides) {
  EXPECT_TRUE(read_admin_overrides(schema())->empty());  // no database/admin
  // The first marker replaces a whole definition, the second only permissions. The field statement
  // leaves out TYPE, as a permission override must, and breaks its PERMISSIONS clause over two
  // lines to show that the whitespace is folded to single spaces.
  put(db(), "admin/010.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::a\n"
      "DEFINE FUNCTION OVERWRITE fn::a() { RETURN 2; } COMMENT 'a2';\n"
      "-- KAVRO ADMIN OVERRIDE permission field title ON book\n"
      "DEFINE FIELD OVERWRITE title ON book PERMISSIONS FOR select WHERE true\n   FOR update NONE COMMENT 'Title';\n");
  // The single result expected below also proves that a file with another extension is passed
  // over.
  put(db(), "admin/notes.md", "ignored");
  auto r = check_admin_override_markers(schema());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  const auto& file = (*r)[0];
  EXPECT_EQ(file.file, "database/admin/010.surql");
  ASSERT_EQ(file.overrides.size(), 2u);
  // `replace` separates the two forms: true means the statement stands as written, false means
  // only its permissions and comment are used.
  EXPECT_TRUE(file.overrides[0].replace);
  EXPECT_EQ(file.overrides[0].statement, "DEFINE FUNCTION OVERWRITE fn::a() { RETURN 2; } COMMENT 'a2';");
  EXPECT_FALSE(file.overrides[1].replace);
  EXPECT_EQ(file.overrides[1].head, (DdlIdentity{"field", "title", "book"}));
  EXPECT_EQ(file.overrides[1].permissions, "PERMISSIONS FOR select WHERE true FOR update NONE");
  EXPECT_EQ(file.overrides[1].comment, "COMMENT 'Title'");

  const auto shipped = find_shipped_definitions(schema(), {"field", "title", "book"});
  ASSERT_EQ(shipped.size(), 1u);
  // The shipped statement supplies TYPE string, the override supplies PERMISSIONS and COMMENT, and
  // OVERWRITE is put in after the kind.
  EXPECT_EQ(merge_admin_override(shipped.back(), file.overrides[1].permissions, file.overrides[1].comment),
            "DEFINE FIELD OVERWRITE title ON book TYPE string PERMISSIONS FOR select WHERE true FOR update NONE "
            "COMMENT 'Title';");
}

TEST_F(AdminOverrideTest, RefusesEachMalformedOverride) {
  struct Case {
    std::string_view name, source, want;
  };
  // Each case expects exactly one complaint. For the marker cases this means that a rejected
  // marker does not also make its statement count as one without a marker.
  const Case cases[] = {
      {"hash marker", "# KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() {} COMMENT 'a';",
       "database/admin/o.surql: the KAVRO ADMIN OVERRIDE line must be a `--` comment"},
      {"phrase not first",
       "-- note: KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() {} "
       "COMMENT 'a';",
       "database/admin/o.surql: the KAVRO ADMIN OVERRIDE line must start with that phrase"},
      {"unknown kind", "-- KAVRO ADMIN OVERRIDE index i ON book\nDEFINE INDEX OVERWRITE i ON book;",
       "database/admin/o.surql: the KAVRO ADMIN OVERRIDE kind is function, event, or permission"},
      {"event without ON", "-- KAVRO ADMIN OVERRIDE event ev\nDEFINE EVENT OVERWRITE ev ON book THEN {} COMMENT 'e';",
       "database/admin/o.surql: an event override is written `event <name> ON <table>`"},
      {"two markers one statement",
       "-- KAVRO ADMIN OVERRIDE function fn::a\n-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE "
       "fn::a() {} COMMENT 'a';",
       "database/admin/o.surql: each statement needs one -- KAVRO ADMIN OVERRIDE line, and that line needs one "
       "statement"},
      {"other object", "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::b() {} COMMENT 'b';",
       "database/admin/o.surql: the declaration does not match function fn::b"},
      {"without overwrite", "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION fn::a() {} COMMENT 'a';",
       "database/admin/o.surql: function fn::a must be DEFINE OVERWRITE"},
      {"if not exists",
       "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE IF NOT EXISTS fn::a() {} "
       "COMMENT 'a';",
       "database/admin/o.surql: IF NOT EXISTS does not replace a shipped definition; use OVERWRITE"},
      {"extension object",
       "-- KAVRO ADMIN OVERRIDE function fn::ext\nDEFINE FUNCTION OVERWRITE fn::ext() {} COMMENT "
       "'x';",
       "database/admin/o.surql: function fn::ext is not a shipped definition. A new object belongs under "
       "900_extension/"},
      {"no comment", "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() { RETURN 3; };",
       "database/admin/o.surql: function fn::a needs a COMMENT clause"},
      {"restates type",
       "-- KAVRO ADMIN OVERRIDE permission table book\nDEFINE TABLE OVERWRITE book SCHEMAFULL "
       "PERMISSIONS NONE COMMENT 'b';",
       "database/admin/o.surql: a permission override restates only PERMISSIONS. The shipped clauses stay in place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one path, so each source has to take the place of the one before; a leftover
    // file would add its own complaint.
    put(db(), "admin/o.surql", c.source);
    EXPECT_EQ(offenders(), std::vector<std::string>{std::string(c.want)});
  }
}

TEST_F(AdminOverrideTest, AMarkerInsideABodyIsNoMarker) {
  // The inner line has the marker phrase but sits between the braces of the function. Were it read
  // as a marker, "note" would be an unknown kind and the statement would have two markers.
  put(db(), "admin/o.surql",
      "-- KAVRO ADMIN OVERRIDE function fn::a\nDEFINE FUNCTION OVERWRITE fn::a() {\n -- KAVRO ADMIN OVERRIDE note\n "
      "RETURN 2; } COMMENT 'a';");
  EXPECT_TRUE(offenders().empty());
}

TEST_F(AdminOverrideTest, ReportsTheSecondDeclarationOfAnObject) {
  const std::string ev =
      "-- KAVRO ADMIN OVERRIDE event ev ON book\nDEFINE EVENT OVERWRITE ev ON book THEN {} COMMENT 'e';\n";
  put(db(), "admin/a.surql", ev);
  // Three declarations of one event give two complaints, one per repeat. Both name a.surql, where
  // the object was first seen, even though the second repeat also follows one in b.surql itself.
  put(db(), "admin/b.surql", ev + ev);
  EXPECT_EQ(offenders(), (std::vector<std::string>{
                             "database/admin/b.surql: event ev ON book is also declared in database/admin/a.surql",
                             "database/admin/b.surql: event ev ON book is also declared in database/admin/a.surql"}));
}

TEST_F(AdminOverrideTest, RefusesLinksAndANonFolder) {
  put(db(), "admin/real.surql", "");
  stdfs::create_symlink(db() / "admin" / "real.surql", db() / "admin" / "link.surql");
  // This goes through the check and not the reader, so that the exit code and the full halt text
  // around the complaint are covered. The empty real.surql draws no complaint.
  auto r = check_admin_override_markers(schema());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 3);
  EXPECT_EQ(r.error().message,
            "Schema apply halted: an admin override must declare a managed function, event, or permission. The file "
            "belongs in database/admin/. A file under 900_extension/ stays refused.\n"
            "  - link.surql: an admin override file cannot be a symlink\n");
  // The folder has to go first, because the next step creates a regular file under the same name.
  stdfs::remove_all(db() / "admin");
  put(db(), "admin", "not a folder");
  EXPECT_EQ(offenders(), std::vector<std::string>{"database/admin is not a directory"});
}

TEST(MergeAdminOverride, ReplacesClausesAndAddsOverwriteOnce) {
  // IF NOT EXISTS gives way to OVERWRITE, the line comment and line break vanish, and the two
  // semicolons become one.
  EXPECT_EQ(merge_admin_override("DEFINE TABLE IF NOT EXISTS book SCHEMAFULL -- x\n PERMISSIONS FULL COMMENT 'b';;",
                                 "PERMISSIONS NONE", "COMMENT 'c'"),
            "DEFINE TABLE OVERWRITE book SCHEMAFULL PERMISSIONS NONE COMMENT 'c';");
  // OVERWRITE is already there and must not be doubled. The old clauses stand in reverse order,
  // yet the result has PERMISSIONS before COMMENT, and the absent semicolon is added.
  EXPECT_EQ(merge_admin_override("DEFINE FIELD OVERWRITE f ON t COMMENT 'x' PERMISSIONS FULL", "PERMISSIONS NONE",
                                 "COMMENT 'y'"),
            "DEFINE FIELD OVERWRITE f ON t PERMISSIONS NONE COMMENT 'y';");
}

TEST(SplitNameOnTable, NeedsOneWordOnEachSide) {
  // The lower-case "on" shows that the keyword matches in any case; the next two inputs fail for
  // an empty name and for a name of two words.
  EXPECT_EQ(split_name_on_table("ev on book"), (std::pair<std::string, std::string>{"ev", "book"}));
  EXPECT_EQ(split_name_on_table(" ON book"), std::nullopt);
  EXPECT_EQ(split_name_on_table("a b ON book"), std::nullopt);
}

}  // namespace
}  // namespace kavro::schema_guard
