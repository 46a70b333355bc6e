#include "schema_guard/surql_scan.hpp"

#include <gtest/gtest.h>

#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace {

TEST(KeywordStatementSpans, RunsToTheSemicolonAtDepthZero) {
  const std::string text = "DEFINE FIELD a ON t VALUE { LET $x = 1; RETURN $x; };\ndefine field b ON t;";
  const auto spans = keyword_statement_spans(text, "define field");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start),
            "DEFINE FIELD a ON t VALUE { LET $x = 1; RETURN $x; }");
  EXPECT_EQ(text.substr(spans[1].start, spans[1].end - spans[1].start), "define field b ON t");
  // Without a final semicolon the span runs to the end and the search stops.
  EXPECT_EQ(keyword_statement_spans("x define field a", "define field"), (std::vector<ByteRange>{{2, 16}}));
  // An occurrence inside an earlier span is not reported again.
  EXPECT_EQ(keyword_statement_spans("define field a define field b; c", "define field").size(), 1u);
  EXPECT_TRUE(keyword_statement_spans("abc", "").empty());
}

TEST(FindWholeWord, HonoursWordBoundariesAndDollar) {
  EXPECT_EQ(find_whole_word("use_x use", "use"), 6u);
  EXPECT_EQ(find_whole_word("$use", "use"), std::nullopt);
  EXPECT_EQ(find_whole_word("use$", "use"), 0u);
  EXPECT_EQ(find_whole_word("USE", "use"), std::nullopt);
  EXPECT_EQ(find_whole_word("a.use(", "use"), 2u);
  EXPECT_EQ(find_whole_word("x", ""), std::nullopt);
}

TEST(IsBareIdentifier, AcceptsLowerStartAndWordCharacters) {
  EXPECT_TRUE(is_bare_identifier("repo_node"));
  EXPECT_TRUE(is_bare_identifier("_x9"));
  EXPECT_FALSE(is_bare_identifier(""));
  EXPECT_FALSE(is_bare_identifier("User"));
  EXPECT_FALSE(is_bare_identifier("9a"));
  EXPECT_FALSE(is_bare_identifier("a-b"));
}

TEST(SplitUnionType, SplitsOutsideAngleBracketsOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_union_type("option<string|int> | none"), (V{"option<string|int> ", " none"}));
  EXPECT_EQ(split_union_type("{ a: 1 | 2 }"), (V{"{ a: 1 ", " 2 }"}));
  EXPECT_EQ(split_union_type("|a"), (V{"", "a"}));
  EXPECT_EQ(split_union_type(""), (V{""}));
}

TEST(DryRunWouldApplyFiles, ReadsTheFileNames) {
  const std::string out =
      "DRY RUN: would apply 010_tables/user table.surql\r\n"
      "note: WOULD APPLY migration 020_x.surql now\n"
      "would apply nothing\n"
      "unrelated 030.surql\n";
  EXPECT_EQ(dry_run_would_apply_files(out), (std::vector<std::string>{"010_tables/user table.surql", "020_x.surql"}));
}

TEST(DefineFieldTarget, ReadsTableAndFieldAsWritten) {
  EXPECT_EQ(define_field_target("DEFINE FIELD IF NOT EXISTS email ON TABLE user TYPE string"),
            (FieldTarget{"user", "email"}));
  EXPECT_EQ(define_field_target("x define field OVERWRITE `a b` on `t`"), std::nullopt);  // split at the blank
  EXPECT_EQ(define_field_target("define field OVERWRITE `ab` on `t`"), (FieldTarget{"`t`", "`ab`"}));
  EXPECT_EQ(define_field_target("DEFINE FIELD a TYPE int"), std::nullopt);
  EXPECT_EQ(define_field_target("DEFINE FIELD a ON TABLE"), std::nullopt);
  EXPECT_EQ(define_field_target("DEFINE TABLE a"), std::nullopt);
}

}  // namespace
}  // namespace kavro::schema_guard
