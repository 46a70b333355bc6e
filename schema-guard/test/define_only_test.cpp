/*
 * Covers the handling of REMOVE statements in schema source that is meant to hold definitions.
 * Finding them yields text spans; cutting those spans gives the DEFINE-only text; the directory
 * check decides which removals are admitted and which are refused. Small helpers for redacting
 * names and recognising the extension area are tested between these steps. The directory tests
 * look at the rendered message, so ordering, line numbers and the cap on listed entries are all
 * pinned.
 */
#include "schema_guard/define_only.hpp"

#include <gtest/gtest.h>

#include "fixture_tree.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_guard {
namespace {

using testing::put;

TEST(FindRemoveStatements, FindsTopLevelRemovesOnly) {
  // Holds seven REMOVE look-alikes of which four count. The one in the string, the one inside the
  // function body and the call form REMOVE(x) are skipped. The CRLF ending must not disturb the
  // line count, and the final statement has no semicolon.
  const std::string src =
      "DEFINE TABLE a COMMENT 'remove table x;';\n"
      "-- drop the old one\n"
      "remove table old;\n"
      "DEFINE FUNCTION fn::f() { REMOVE TABLE inner; } COMMENT 'f';\n"
      "REMOVE FIELD f ON TABLE t;\r\n"
      "REMOVE(x);\n"
      "REMOVE TABLE `has space`;\n"
      "REMOVE TABLE last";
  const auto spans = find_remove_statements(src);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 4u);
  // Keywords are put in upper case while the name keeps its spelling.
  EXPECT_EQ((*spans)[0].description, "REMOVE TABLE old");
  EXPECT_EQ((*spans)[0].line, 3u);
  // The span begins right after the previous semicolon, so it takes in the newline and the comment
  // that belongs to the removal. The end is exclusive and lies just past the statement's own
  // semicolon.
  EXPECT_EQ(src.substr((*spans)[0].start, (*spans)[0].end - (*spans)[0].start),
            "\n-- drop the old one\nremove table old;");
  // The optional word TABLE after ON is dropped from the description.
  EXPECT_EQ((*spans)[1].description, "REMOVE FIELD f ON t");
  EXPECT_EQ((*spans)[1].line, 5u);
  // The blank in the quoted name is outside the allowed characters, so the name is withheld.
  EXPECT_EQ((*spans)[2].description, "REMOVE TABLE [identifier redacted]");
  EXPECT_EQ((*spans)[3].description, "REMOVE TABLE last");
  // Without a semicolon the span runs to the end of the text.
  EXPECT_EQ((*spans)[3].end, src.size());
}

TEST(DefineOnlyText, CutsReviewedRemovalsAndKeepsTheRest) {
  // The cut takes the newline before REMOVE along with the statement, so the two definitions end
  // up on adjacent lines with no gap.
  EXPECT_EQ(define_only_text("DEFINE TABLE a;\nREMOVE TABLE b;\nDEFINE TABLE c;\n"),
            "DEFINE TABLE a;\nDEFINE TABLE c;\n");
  // With no top-level REMOVE the text must come back unchanged, down to the blanks at its end.
  const std::string untouched = "DEFINE TABLE a; -- remove table b;\n  \n";
  EXPECT_EQ(define_only_text(untouched), untouched);
  EXPECT_EQ(define_only_text("REMOVE TABLE a;\nREMOVE TABLE b"), "");
  // The newline after the last semicolon belongs to no span and therefore survives, unlike in the
  // case above, where the spans cover the whole text.
  EXPECT_EQ(define_only_text("REMOVE TABLE a;\n"), "\n");
}

TEST(RedactIdentifier, KeepsOnlyPlainShortNames) {
  EXPECT_EQ(redact_identifier("fn::a.b$[*]"), "fn::a.b$[*]");
  // The limit is inclusive: 96 characters pass and 97 are replaced.
  EXPECT_EQ(redact_identifier(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(redact_identifier(std::string(97, 'a')), "[identifier redacted]");
  EXPECT_EQ(redact_identifier("a-b"), "[identifier redacted]");
  EXPECT_EQ(redact_identifier(""), "[identifier redacted]");
  // These two bytes are one non-ASCII letter in UTF-8, and such letters are refused as well.
  EXPECT_EQ(redact_identifier("\xC3\xA4"), "[identifier redacted]");
}

TEST(IsExtensionAreaPath, MatchesTheFirstComponentOnly) {
  EXPECT_TRUE(is_extension_area_path("900_extension"));
  EXPECT_TRUE(is_extension_area_path("900_extension/a/b.surql"));
  EXPECT_FALSE(is_extension_area_path(""));
  // The path is compared as written, without normalising, so a leading slash or dot component
  // makes it miss. Callers must pass paths relative to the schema root.
  EXPECT_FALSE(is_extension_area_path("/900_extension/x.surql"));
  EXPECT_FALSE(is_extension_area_path("./900_extension/x.surql"));
  EXPECT_FALSE(is_extension_area_path("900_extension_old/x.surql"));
  EXPECT_FALSE(is_extension_area_path("sub/900_extension/x.surql"));
}

TEST(CheckSchemaRemovals, AdmitsReviewedRemovalsAndRefusesTheRest) {
  kavro::test::TempDir tmp;
  const auto schema = tmp.path() / "schema";
  // The table old is not defined anywhere in this tree, which is what lets its removal through.
  put(schema, "010.surql", "DEFINE TABLE a COMMENT 'a';\nREMOVE TABLE old;\n");
  EXPECT_TRUE(check_schema_removals(schema));
  EXPECT_TRUE(check_schema_removals(tmp.path() / "missing"));

  put(schema, "020.surql", "DEFINE TABLE b COMMENT 'b';\n\nREMOVE NAMESPACE x;\n");
  // This removal can be identified but is refused because of its folder. The one in 020.surql is
  // refused for the opposite reason: its object kind cannot be identified.
  put(schema, "900_extension/p.surql", "REMOVE TABLE a;\n");
  auto r = check_schema_removals(schema);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_schema_halt());
  // The paths start with database/schema/ although the tree on disk has no database folder, so
  // that prefix is fixed text rather than part of the real path.
  EXPECT_EQ(r.error().message,
            "Schema apply halted: DEFINE-only schema source contains a top-level REMOVE that this package does not "
            "retire:\n"
            "  - database/schema/020.surql:3: REMOVE (object could not be identified safely)\n"
            "  - database/schema/900_extension/p.surql:1: REMOVE TABLE a\n"
            "A reviewed REMOVE of an object this package no longer defines is admitted. DeruvudIra receives a "
            "DEFINE-only copy and the author's files stay in place. After sync, the removal runs when this module "
            "applied the object, and it is vacant when the object is absent, including fresh placement before an "
            "installed repository exists. This scan refuses a REMOVE under 900_extension/ and a REMOVE that cannot be "
            "identified. A REMOVE of an object the schema still defines reaches the reviewed-removal preflight. "
            "Engine schema and another module's schema are refused when the removal runs. This refusal occurs "
            "before the database changes. extension files cannot REMOVE schema.");
}

TEST(CheckSchemaRemovals, RefusesARemoveNestedInAnApplyTimeStatement) {
  kavro::test::TempDir tmp;
  const auto schema = tmp.path() / "schema";
  // Bodies run later, at call time: the package's own code, admitted.
  put(schema, "010.surql",
      "DEFINE FUNCTION fn::reset() { REMOVE TABLE scratch; } COMMENT 'r';\n"
      "DEFINE EVENT e ON t THEN (REMOVE TABLE other) COMMENT 'e';\n");
  EXPECT_TRUE(check_schema_removals(schema));
  // These run while the source is applied, past the reviewed-removal preflight.
  put(schema, "020.surql",
      "DEFINE TABLE a COMMENT 'a';\nRETURN (REMOVE TABLE user);\n\nIF true { remove field f ON t };\n");
  auto r = check_schema_removals(schema);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(
                "\n  - database/schema/020.surql:2: REMOVE TABLE user (nested in another statement; a reviewed REMOVE "
                "stands alone)\n  - database/schema/020.surql:4: REMOVE FIELD f ON t (nested in another statement; a "
                "reviewed REMOVE stands alone)\n"),
            std::string::npos)
      << r.error().message;
}

TEST(CheckSchemaRemovals, ListsTwentyAndCountsTheRest) {
  kavro::test::TempDir tmp;
  std::string src;
  // REMOVE NAMESPACE cannot be identified, so all 25 lines are refused: 20 are listed and the
  // remaining 5 are reported as a count.
  for (int i = 0; i < 25; ++i) src += "REMOVE NAMESPACE n;\n";
  put(tmp.path(), "s/a.surql", src);
  auto r = check_schema_removals(tmp.path() / "s");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("a.surql:20: REMOVE"), std::string::npos);
  EXPECT_EQ(r.error().message.find("a.surql:21: REMOVE"), std::string::npos);
  EXPECT_NE(r.error().message.find("\n  - 5 additional REMOVE statements\n"), std::string::npos);
}

TEST(CheckSchemaRemovals, ReportsACountMismatchOnceAtLineOne) {
  kavro::test::TempDir tmp;
  // The statement scan sees one REMOVE (parentheses hide the ';'), the head
  // reader two.
  put(tmp.path(), "s/a.surql", "DEFINE TABLE x COMMENT 'x';\nREMOVE TABLE a (; REMOVE TABLE b; );\n");
  auto r = check_schema_removals(tmp.path() / "s");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("  - database/schema/a.surql:1: REMOVE (object could not be identified safely)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kavro::schema_guard
