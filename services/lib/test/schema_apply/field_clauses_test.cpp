// The DEFINE FIELD clause scanner: headers, names, clause boundaries and
// every refusal, one table of statements.

#include <gtest/gtest.h>

#include "schema_apply/field_clauses.hpp"

namespace kavro::schema_apply {
namespace {

// Shared by the rows where the scanner refuses to guess where an expression ends.
constexpr std::string_view kUnsupported =
    "FIELD clause uses unsupported expression syntax; cannot prove its boundaries";

// One statement with its expected outcome. When an issue is expected, type and assertion are not
// compared, so they stay unset in those rows.
struct Case {
  std::string_view text;
  std::string_view table;
  std::string_view field;
  std::optional<std::string> type;
  std::optional<std::string> assertion;
  std::string_view issue;  // empty: a clean definition
};

// Each statement must give either one definition or one issue; a half-understood statement may not
// yield both.
TEST(FieldClauses, ScansOrRefusesEachStatement) {
  const auto none = std::nullopt;
  // Without ON neither name is known, so both become placeholders. The path [*] turns into .* but
  // [0] is refused, and quoting is stripped before the name is checked, so `t` passes and `a-b`
  // does not. A slash after a number divides, while one after an operator or inside call arguments
  // may open a regex. SELECT needs parentheses, and IF needs braces and an ELSE. Clauses such as
  // VALUE and DEFAULT are scanned for their boundaries but not returned.
  const Case cases[] = {
      {"DEFINE FIELD email ON TABLE person TYPE string ASSERT string::is::email($value)", "person", "email", "string",
       "string::is::email($value)", ""},
      {"define\n\tField email on person type string", "person", "email", "string", none, ""},
      {"DEFINE FIELD IF NOT EXISTS a ON t TYPE int", "t", "a", "int", none, ""},
      {"DEFINE FIELD OVERWRITE a ON TABLE t TYPE int", "t", "a", "int", none, ""},
      {"DEFINE FIELD a t", "(unparsed)", "(unparsed)", none, none,
       "could not parse a DEFINE FIELD header for the live INFO probe"},
      {"DEFINE FIELD tags[*] ON post TYPE string", "post", "tags.*", "string", none, ""},
      {"DEFINE FIELD emails[*].address ON post TYPE string", "post", "emails.*.address", "string", none, ""},
      {"DEFINE FIELD a[0] ON t", "t", "a[0]", none, none,
       "DEFINE FIELD uses a table or field path the live INFO probe cannot match safely"},
      {"DEFINE FIELD a.b. ON t", "t", "a.b.", none, none,
       "DEFINE FIELD uses a table or field path the live INFO probe cannot match safely"},
      {"DEFINE FIELD a ON Person", "Person", "a", none, none,
       "DEFINE FIELD uses a table or field path the live INFO probe cannot match safely"},
      {"DEFINE FIELD `a-b` ON t", "t", "a-b", none, none,
       "DEFINE FIELD uses a table or field path the live INFO probe cannot match safely"},
      {"DEFINE FIELD a ON `t` TYPE int", "t", "a", "int", none, ""},
      {"DEFINE FIELD a ON t", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t TYPE option<array<string>>", "t", "a", "option<array<string>>", none, ""},
      {"DEFINE FIELD a ON t TYPE option<array<string>", "t", "a", none, none, "unbalanced field clause expression"},
      {"DEFINE FIELD a ON t TYPE string | int", "t", "a", "string | int", none, ""},
      {"DEFINE FIELD a ON t TYPE string TYPE int", "t", "a", none, none,
       "duplicate FIELD clause has order-sensitive last-wins semantics"},
      {"DEFINE FIELD a ON t TYPE", "t", "a", none, none, "FIELD clause is missing its value"},
      {"DEFINE FIELD a ON t READONLY REFERENCE", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t DEFAULT TYPE string", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t ASSERT $value = /^a+$/", "t", "a", none, "$value = /^a+$/", ""},
      {"DEFINE FIELD a ON t ASSERT $value = /a", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t VALUE 4 / 2", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t VALUE /a/", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t VALUE string::replace($value, /_+/, ' ')", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t VALUE (IF $x { string::replace($x, /_+/, ' ') })", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t VALUE f($x, /a)", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t ASSERT $value -> edge", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t ASSERT $value <|3|> x", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t ASSERT true false", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t ASSERT $value IN ['a', 'b']", "t", "a", none, "$value IN ['a', 'b']", ""},
      {"DEFINE FIELD a ON t ASSERT $value NOT IN [1]", "t", "a", none, "$value NOT IN [1]", ""},
      {"DEFINE FIELD a ON t ASSERT $value IS NOT NONE", "t", "a", none, "$value IS NOT NONE", ""},
      {"DEFINE FIELD a ON t VALUE IF $x { 1 } ELSE { 2 }", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t VALUE IF $x THEN 1 ELSE 2 END", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t ASSERT IF $x { true }", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t DEFAULT (SELECT * FROM x)", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t DEFAULT SELECT * FROM x", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t DEFAULT (SELECT * FROM x WHERE n = 4 / 2)", "t", "a", none, none, kUnsupported},
      {"DEFINE FIELD a ON t PERMISSIONS FOR select WHERE $auth.id = id FOR update, delete NONE", "t", "a", none, none,
       ""},
      {"DEFINE FIELD a ON t REFERENCE ON DELETE CASCADE", "t", "a", none, none, ""},
      {"DEFINE FIELD a ON t DEFAULT ALWAYS 3 TYPE int", "t", "a", "int", none, ""},
      {"DEFINE FIELD a ON t SCHEMAFULL", "t", "a", none, none, "unsupported token before the first FIELD clause"},
      {"DEFINE FIELD a ON t )", "t", "a", none, none, "unbalanced top-level field clause expression"},
      {"DEFINE FIELD a ON t DEFAULT 'x", "t", "a", none, none, "unterminated quoted field clause expression"},
      {"DEFINE FIELD a ON t TYPE /* note */ String -- tail\n", "t", "a", "String", none, ""},
      {"DEFINE FIELD a ON t TYPE string COMMENT 'DEFINE FIELD b ON t'", "t", "a", "string", none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scan = scan_define_field_clauses(c.text);
    if (c.issue.empty()) {
      // The streamed message reads issues[0], which happens only when the check fails and the list
      // is therefore not empty.
      ASSERT_TRUE(scan.issues.empty()) << scan.issues[0].message;
      ASSERT_EQ(scan.definitions.size(), 1u);
      // Compares the whole record, so a type or assertion found where none is expected fails too.
      EXPECT_EQ(scan.definitions[0],
                (DefineFieldClauses{std::string(c.table), std::string(c.field), c.type, c.assertion}));
    } else {
      // A refused statement must leave no definition behind that a caller could take for a
      // complete one.
      ASSERT_TRUE(scan.definitions.empty());
      ASSERT_EQ(scan.issues.size(), 1u);
      // The issue still carries table and field when the header could be read, so the report can
      // name them.
      EXPECT_EQ(scan.issues[0], (FieldClauseIssue{std::string(c.table), std::string(c.field), std::string(c.issue)}));
    }
  }
}

// One refused statement does not end the scan: b becomes an issue and c, which has no closing
// semicolon, is still read. The definitions in the comment and in the string literal count for
// nothing.
TEST(FieldClauses, StatementsInOrderCommentsAndStringsIgnored) {
  const auto scan = scan_define_field_clauses(
      "-- DEFINE FIELD hidden ON t TYPE int;\nDEFINE FIELD a ON t TYPE int;\nSELECT 'DEFINE FIELD s ON t';\n"
      "DEFINE FIELD b ON t SCHEMAFULL;\nDEFINE FIELD c ON t TYPE bool");
  ASSERT_EQ(scan.definitions.size(), 2u);
  EXPECT_EQ(scan.definitions[0].field, "a");
  EXPECT_EQ(scan.definitions[1].field, "c");
  ASSERT_EQ(scan.issues.size(), 1u);
  EXPECT_EQ(scan.issues[0].field, "b");
}

// The second argument is a byte offset: the position of the slash in question for
// regex_may_start_before, and the expected opening slash for regex_literal_end.
TEST(FieldClauses, RegexHelpers) {
  // A slash can open a regex where a value is expected: after an operator, at the start of the
  // text or after a keyword such as AND.
  EXPECT_TRUE(regex_may_start_before("$value = /", 9));
  EXPECT_TRUE(regex_may_start_before("/", 0));
  EXPECT_TRUE(regex_may_start_before("x AND /", 6));
  // After a finished value, here a number or a closing parenthesis, the slash is a division.
  EXPECT_FALSE(regex_may_start_before("4 /", 2));
  EXPECT_FALSE(regex_may_start_before("f(x) /", 5));
  // The escaped slash at offset 3 does not close the literal. The one at offset 5 does, and the
  // result is the offset just past it, 6.
  EXPECT_EQ(regex_literal_end("/a\\/b/ x", 0), 6u);
  // A literal may not run over a line break, so there is no end to report.
  EXPECT_EQ(regex_literal_end("/a\nb/", 0), std::nullopt);
  // Offset 0 holds a letter and not a slash, so no literal starts there.
  EXPECT_EQ(regex_literal_end("x/", 0), std::nullopt);
}

}  // namespace
}  // namespace kavro::schema_apply
