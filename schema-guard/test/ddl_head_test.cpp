/*
 * Pins how the opening words of DEFINE, ALTER and REMOVE statements are turned into verb, kind,
 * name and owning table. When a name cannot be worked out from the text, the head keeps the raw
 * statement instead of a guess. Two small builders make the expected heads for the main table. The
 * last test covers the layer above, which folds repeated definitions of one object into a single
 * entry.
 */
#include "schema_guard/ddl_head.hpp"

#include <gtest/gtest.h>

namespace kavro::schema_guard {
namespace {

// Expected head for a statement whose name could be read. The statement text is left at its
// default, and overwrite comes last, so a row that sets it passes {} for the absent table.
DdlHead parsed(DdlVerb verb, std::string kind, std::string name, std::optional<std::string> table = std::nullopt,
               bool overwrite = false) {
  DdlHead h;
  h.verb = verb;
  h.parsed = true;
  h.kind = std::move(kind);
  h.name = std::move(name);
  h.table = std::move(table);
  h.overwrite = overwrite;
  return h;
}

// Expected head for a statement that was recognised by its verb alone. The text has no closing
// semicolon, and parsed, kind and name keep their defaults.
DdlHead unparsed(DdlVerb verb, std::string statement) {
  DdlHead h;
  h.verb = verb;
  h.statement = std::move(statement);
  return h;
}

constexpr auto D = DdlVerb::kDefine;
constexpr auto A = DdlVerb::kAlter;
constexpr auto R = DdlVerb::kRemove;

// Source strings hold several statements where one depends on another. LET $t = 'b' followed by
// DEFINE TABLE 'a' + $t must give the table "ab", whereas LET $t = 'a' followed by LET $t = $u
// leaves the name unknown: the second LET discards the first value, and a stale "a" would point at
// the wrong object.
TEST(ParseDdlHeads, ReadsOneHeadPerStatement) {
  // For ACCESS and USER the table slot holds the level word, such as DATABASE or ROOT. ACCESS
  // without ON still parses with an empty slot, but FIELD without ON does not. DEFINE FUNCTION
  // needs a parameter list, while REMOVE FUNCTION is read without one.
  struct Case {
    std::string_view name, source;
    std::vector<DdlHead> want;
  };
  // Quoted names are decoded before comparison: a doubled backtick becomes one, and the escape for
  // code point 65 hex turns "us..r" into "user". The bytes E2 9F A8 and E2 9F A9 are the UTF-8
  // angle brackets that may enclose a name. A semicolon inside braces or quotes does not end a
  // statement, so the event row gives two heads, not three.
  const std::vector<Case> cases = {
      {"overwrite before the name", "DEFINE TABLE OVERWRITE user SCHEMAFULL;", {parsed(D, "table", "user", {}, true)}},
      {"lower case with IF NOT EXISTS", "define table if not exists user;", {parsed(D, "table", "user")}},
      {"field with and without TABLE",
       "DEFINE FIELD email ON TABLE user TYPE string; DEFINE FIELD email ON user;",
       {parsed(D, "field", "email", "user"), parsed(D, "field", "email", "user")}},
      {"field without ON", "DEFINE FIELD email TYPE string;", {unparsed(D, "DEFINE FIELD email TYPE string")}},
      {"remove index if exists", "REMOVE INDEX IF EXISTS idx ON book;", {parsed(R, "index", "idx", "book")}},
      {"access on database", "DEFINE ACCESS acc ON DATABASE TYPE RECORD;", {parsed(D, "access", "acc", "DATABASE")}},
      {"user on root", "DEFINE USER alice ON ROOT PASSWORD 'x';", {parsed(D, "user", "alice", "ROOT")}},
      {"access without ON", "DEFINE ACCESS acc TYPE JWT;", {parsed(D, "access", "acc")}},
      {"function path", "DEFINE FUNCTION fn::a::b($x: int) { RETURN $x; };", {parsed(D, "function", "fn::a::b")}},
      {"param", "DEFINE PARAM $limit VALUE 10;", {parsed(D, "param", "$limit")}},
      {"let-bound name", "LET $t = 'users'; DEFINE TABLE $t;", {parsed(D, "table", "users")}},
      {"unbound variable", "DEFINE TABLE $t;", {unparsed(D, "DEFINE TABLE $t")}},
      {"concatenation", "LET $t = 'b'; DEFINE TABLE 'a' + $t;", {parsed(D, "table", "ab")}},
      {"parenthesised name", "DEFINE TABLE ('a' + \"b\");", {parsed(D, "table", "ab")}},
      {"later LET replaces", "LET $t = 'a'; LET $t = $u; DEFINE TABLE $t;", {unparsed(D, "DEFINE TABLE $t")}},
      {"doubled backtick", "DEFINE TABLE `a``b`;", {parsed(D, "table", "a`b")}},
      {"escape the database refuses", "DEFINE TABLE `a\\/b`;", {unparsed(D, "DEFINE TABLE `a\\/b`")}},
      {"escapes decoded as the database does",
       "DEFINE TABLE `us\\u{65}r`; DEFINE TABLE 'us\\u0065r'; DEFINE TABLE `a\\`b`;",
       {parsed(D, "table", "user"), parsed(D, "table", "user"), parsed(D, "table", "a`b")}},
      {"string prefix s",
       "DEFINE TABLE s'user'; DEFINE FIELD s\"a\" ON s'user';",
       {parsed(D, "table", "user"), parsed(D, "field", "a", "user")}},
      {"other literal prefixes make no name", "DEFINE TABLE r'user';", {unparsed(D, "DEFINE TABLE r'user'")}},
      {"a cast makes no name", "DEFINE TABLE <string>'user';", {unparsed(D, "DEFINE TABLE <string>'user'")}},
      {"TB for TABLE", "DEFINE TB t; DEFINE FIELD f ON TB t;", {parsed(D, "table", "t"), parsed(D, "field", "f", "t")}},
      {"fn in any case with blanks around ::",
       "DEFINE FUNCTION FN :: a ::`b`() {}; REMOVE FUNCTION fn::a::b;",
       {parsed(D, "function", "fn::a::b"), parsed(R, "function", "fn::a::b")}},
      {"function without parameter list", "DEFINE FUNCTION fn::a;", {unparsed(D, "DEFINE FUNCTION fn::a")}},
      {"quoted param", "DEFINE PARAM $`x y` VALUE 1;", {parsed(D, "param", "$x y")}},
      {"LET of another value", "LET $t = 'a'.b; DEFINE TABLE $t;", {unparsed(D, "DEFINE TABLE $t")}},
      {"angle-quoted name", "DEFINE TABLE \xE2\x9F\xA8my table\xE2\x9F\xA9;", {parsed(D, "table", "my table")}},
      {"function call as name", "DEFINE TABLE string::lower('X');", {unparsed(D, "DEFINE TABLE string::lower('X')")}},
      {"namespace", "DEFINE NAMESPACE x;", {unparsed(D, "DEFINE NAMESPACE x")}},
      {"verb alone", "DEFINE", {unparsed(D, "DEFINE")}},
      {"select gives nothing", "SELECT * FROM define;", {}},
      {"alter", "ALTER TABLE t COMMENT 'x';", {parsed(A, "table", "t")}},
      {"semicolon in braces and quotes does not cut",
       "DEFINE EVENT e ON t THEN { CREATE log SET m = 'a;b'; }; DEFINE TABLE z;",
       {parsed(D, "event", "e", "t"), parsed(D, "table", "z")}},
      {"block comment only", "/* DEFINE TABLE x; */ SELECT 1;", {}},
      {"comment between keywords", "DEFINE/**/TABLE x;", {parsed(D, "table", "x")}},
      {"verb glued to a word", "DEFINED TABLE x; DEFINE-x;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Heads are compared as an ordered list, so an extra, missing or swapped head fails the row.
    EXPECT_EQ(parse_ddl_heads(c.source), c.want);
  }
}

TEST(DdlDefinitionsWithStatements, KeepsFirstPlaceAndLastText) {
  // Five statements give three entries. The second "a" replaces the text of the first but keeps
  // its place ahead of "b", "A" is a separate object because case counts, and the REMOVE does not
  // take "b" out.
  const auto defs = ddl_definitions_with_statements(
      "DEFINE TABLE a SCHEMALESS; DEFINE TABLE b; DEFINE TABLE a SCHEMAFULL; DEFINE TABLE A; REMOVE TABLE b;");
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0], (DdlDefinition{"table", "a", std::nullopt, "DEFINE TABLE a SCHEMAFULL"}));
  EXPECT_EQ(defs[1].name, "b");
  EXPECT_EQ(defs[2].name, "A");
  // The head reader itself does not fold repeats; code that looks for duplicates can rely on
  // seeing both.
  EXPECT_EQ(parse_ddl_heads("DEFINE TABLE a; DEFINE TABLE a;").size(), 2u);
}

}  // namespace
}  // namespace kavro::schema_guard
