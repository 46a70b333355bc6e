/*
 * Checks that module sources cannot reach beyond their own database through USER, ACCESS,
 * NAMESPACE, DATABASE or USE statements. A table of strings pins the finding text produced by the
 * scanner, and the directory tests pin how findings from schema, seed and admin are joined into
 * one error. A file that cannot be read takes a different path: it ends the check with an error of
 * another kind.
 */
#include "schema_guard/database_authority.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::put;
using F = std::vector<std::string>;

// The scanner reports through an output list, so each call starts from an empty one and rows
// cannot see each other's findings.
F findings_of(std::string_view text) {
  F out;
  scan_authority_text(text, out);
  return out;
}

TEST(ScanAuthorityText, ConfinesSourcesToTheirDatabase) {
  struct Case {
    std::string_view name;
    std::string text;
    F want;
  };
  // Keywords and known levels come out in upper case, so "ON ns" is reported as ON NS, while an
  // unknown target such as "something" stays as written. Names are cut at 80 characters: the
  // 100-letter user shrinks to 80 letters before ON ROOT. DEFINE NAMESPACE x is reported without
  // its name. Statements inside bodies, event actions and parentheses count too, and a block
  // comment separates words like a blank, but text inside strings and comments yields nothing.
  const std::vector<Case> cases = {
      {"on database passes", "DEFINE ACCESS account ON DATABASE TYPE RECORD; define user alice on database;", {}},
      {"user on root", "DEFINE USER alice ON ROOT PASSWORD 'x';", {"DEFINE USER alice ON ROOT"}},
      {"namespace levels",
       "DEFINE USER a ON NAMESPACE; DEFINE USER b ON ns;",
       {"DEFINE USER a ON NAMESPACE", "DEFINE USER b ON NS"}},
      {"unusual target as written", "DEFINE USER a ON something;", {"DEFINE USER a ON something"}},
      {"no level", "DEFINE USER alice PASSWORD 'x';", {"DEFINE USER alice with no ON DATABASE"}},
      {"remove and alter",
       "REMOVE USER alice ON ROOT; ALTER ACCESS a ON NAMESPACE;",
       {"REMOVE USER alice ON ROOT", "ALTER ACCESS a ON NAMESPACE"}},
      {"namespace and database", "DEFINE NAMESPACE x; DEFINE DATABASE y;", {"DEFINE NAMESPACE", "DEFINE DATABASE"}},
      {"short forms", "DEFINE NS x; REMOVE DB y;", {"DEFINE NS", "REMOVE DB"}},
      {"unreadable level", "DEFINE USER $who ON ROOT;", {"DEFINE USER whose level could not be read"}},
      {"use", "USE NS a DB b; USER;", {"USE changes the selected namespace or database"}},
      {"long name",
       "DEFINE USER " + std::string(100, 'u') + " ON ROOT;",
       {"DEFINE USER " + std::string(80, 'u') + " ON ROOT"}},
      {"in a function body",
       "DEFINE FUNCTION fn::f() { DEFINE USER x ON ROOT PASSWORD 'p'; } COMMENT 'f';",
       {"DEFINE USER x ON ROOT"}},
      {"use in an event action",
       "DEFINE EVENT e ON t THEN { IF true { USE NS x; } };",
       {"USE changes the selected namespace or database"}},
      {"in parentheses", "RETURN (DEFINE USER x ON ROOT PASSWORD 'p' ROLES OWNER);", {"DEFINE USER x ON ROOT"}},
      {"bare after LET", "LET $a = DEFINE USER x ON ROOT PASSWORD 'p';", {"DEFINE USER x ON ROOT"}},
      {"glued by a comment",
       "DEFINE/**/USER x ON ROOT PASSWORD 'p'; USE/**/NS y;",
       {"DEFINE USER x ON ROOT", "USE changes the selected namespace or database"}},
      {"in strings and comments", "RETURN 'DEFINE USER x ON ROOT'; -- USE NS x\n/* DEFINE NAMESPACE y; */", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findings_of(c.text), c.want);
  }
}

TEST(CheckDatabaseAuthority, ScansSchemaSeedAndAdminIntoOneCodedHalt) {
  kavro::test::TempDir tmp;
  const auto db = tmp.path() / "database";
  put(db, "schema/a.surql", "DEFINE TABLE t COMMENT 't';\n");
  // Neither seed nor admin exists yet, so this also shows that both folders are optional.
  EXPECT_TRUE(check_database_authority(db / "schema"));

  // One offence per folder. The expected lines run schema, seed, admin, which is not alphabetical,
  // so the scan order is part of the contract.
  put(db, "schema/b.surql", "DEFINE USER root_user ON ROOT PASSWORD '';\n");
  put(db, "seed/s.surql", "USE DB other;\n");
  put(db, "admin/x/o.surql", "DEFINE ACCESS a ON NAMESPACE TYPE JWT;\n");
  auto r = check_database_authority(db / "schema");
  ASSERT_FALSE(r);
  // The numeric code is pinned along with the text, since a caller can branch on it without
  // parsing the message.
  EXPECT_EQ(r.error().code, 4);
  EXPECT_EQ(r.error().message,
            "Schema apply halted: module schema and seed are confined to the module's own database. ACCESS and USER "
            "are admitted only ON DATABASE. ROOT, NAMESPACE, a namespace, another database, and USE are refused "
            "before the database changes. Files in database/admin/ are scanned the same way.\n"
            "  - database/schema/b.surql: DEFINE USER root_user ON ROOT\n"
            "  - database/seed/s.surql: USE changes the selected namespace or database\n"
            "  - database/admin/x/o.surql: DEFINE ACCESS a ON NAMESPACE\n");
}

TEST(CheckDatabaseAuthority, StopsAtAnUnreadableSource) {
  kavro::test::TempDir tmp;
  const auto db = tmp.path() / "database";
  // The byte FF cannot occur in UTF-8, so the file exists but cannot be read as text.
  put(db, "schema/a.surql", "DEFINE TABLE \xFF;");
  auto r = check_database_authority(db / "schema");
  ASSERT_FALSE(r);
  // A read failure must stay distinguishable from a rule violation, although both messages open
  // with the same words.
  EXPECT_FALSE(r.error().is_schema_halt());
  EXPECT_EQ(r.error().message,
            "Schema apply halted: module source could not be read: database/schema/a.surql (InvalidData)");
}

}  // namespace
}  // namespace kavro::schema_guard
