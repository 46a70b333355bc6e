/*
 * Checks how heartbeat SQL is rewritten so that the database stops each statement at the
 * heartbeat's timeout. The text is split at its top-level semicolons, comments are dropped, and
 * each piece is wrapped in a SELECT with a TIMEOUT. Transaction words stay bare, and a LET has
 * only its value wrapped. Text with unbalanced brackets is replaced as a whole by a THROW.
 */
#include "heartbeat/statement_bounds.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::heartbeat {
namespace {

// The want field is the complete rewritten text, compared exactly, spaces and newlines included.
struct Case {
  std::string name, sql, timeout, want;
};

// What one statement becomes.
std::string w(std::string_view statement, std::string_view timeout) {
  // Selecting from the one-element array [0] runs the block once and gives an array of one, and
  // the final [0] takes the block's value out again.
  return "(SELECT VALUE {\n" + std::string(statement) + "\n} FROM [0]\nTIMEOUT " + std::string(timeout) + ")[0]";
}

// This stands in for the whole text, so no statement of a refused text runs and the run sees an
// error instead.
const std::string kRefused = R"(THROW "heartbeat statements have unbalanced brackets")";

TEST(StatementBounds, EveryStatementRunsInsideTheBound) {
  // Pieces are joined by a semicolon and a newline, with none at the end, and empty pieces vanish.
  // The timeout is normalised first, so 1h and "soon" both become 300s. A LET keeps its name and
  // type outside the wrapper, since a variable set inside the block would not reach later
  // statements. It is cut at its first equals sign, so the ones in the WHERE stay; without a value
  // it is wrapped whole. A bare RETURN becomes NONE.
  const std::vector<Case> cases{
      {"two statements", "SELECT * FROM task; UPDATE task SET done = true;", "30s",
       w("SELECT * FROM task", "30s") + ";\n" + w("UPDATE task SET done = true", "30s")},
      {"bad timeout", "SELECT 1", "soon", w("SELECT 1", "300s")},
      {"empty timeout", "SELECT 1", "", w("SELECT 1", "300s")},
      {"too long a timeout", "DELETE x", "1h", w("DELETE x", "300s")},
      // No data word first, and each used to run unbounded.
      {"if", "IF $a { CREATE x }", "5s", w("IF $a { CREATE x }", "5s")},
      {"for", "FOR $i IN 0..9 { CREATE x }", "5s", w("FOR $i IN 0..9 { CREATE x }", "5s")},
      {"function call", "fn::slow(1)", "5s", w("fn::slow(1)", "5s")},
      {"sleep", "SLEEP 1h", "5s", w("SLEEP 1h", "5s")},
      {"parenthesised", "(SELECT 1)", "5s", w("(SELECT 1)", "5s")},
      {"define", "DEFINE TABLE t", "5s", w("DEFINE TABLE t", "5s")},
      // Its own clause stays; the bound still caps it.
      {"own timeout", "SELECT * FROM a TIMEOUT 1s", "5s", w("SELECT * FROM a TIMEOUT 1s", "5s")},
      {"return", "LET $a = 1; RETURN $a;", "30s", "LET $a = " + w("1", "30s") + ";\n" + w("RETURN $a", "30s")},
      {"bare return", "return", "30s", w("NONE", "30s")},
      {"bare return, other case", "  ReTuRn  ;", "30s", w("NONE", "30s")},
      {"typed let", "let $n: int = fn::count()", "5s", "let $n: int = " + w("fn::count()", "5s")},
      {"let of a statement", "LET $rows = SELECT * FROM a WHERE b == 'x=y'", "5s",
       "LET $rows = " + w("SELECT * FROM a WHERE b == 'x=y'", "5s")},
      {"let without a value", "LET $x", "5s", w("LET $x", "5s")},
      {"transaction", "BEGIN TRANSACTION; CREATE a; COMMIT; cancel", "5s",
       "BEGIN TRANSACTION;\n" + w("CREATE a", "5s") + ";\nCOMMIT;\ncancel"},
      {"only separators", " ; ;\n; ", "1s", ""},
      {"empty", "", "1s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_heartbeat_statements(c.sql, c.timeout), c.want);
  }
}

// A comment can neither hide the wrapper's end nor the statement that follows
// it, a ';' inside a string, identifier, regex or comment splits nothing, and
// brackets that could close the wrapper early refuse the whole text.
TEST(StatementBounds, CommentsQuotingAndBracketsNeverMoveABoundary) {
  const std::vector<Case> cases{
      {"trailing -- comment", "SELECT * FROM a -- note; still the comment\n; SELECT 2", "5s",
       w("SELECT * FROM a", "5s") + ";\n" + w("SELECT 2", "5s")},
      {"trailing # comment", "SELECT * FROM a # note;", "5s", w("SELECT * FROM a", "5s")},
      {"trailing // comment", "SELECT * FROM a // note", "5s", w("SELECT * FROM a", "5s")},
      {"trailing block comment", "SELECT * FROM a /* note; */", "5s", w("SELECT * FROM a", "5s")},
      {"unclosed block comment", "SELECT * FROM a; /* SELECT 2; DELETE b", "5s", w("SELECT * FROM a", "5s")},
      {"comment before the keyword", "-- first\n# second\n// third\n/* fourth */ RETURN 1", "5s", w("RETURN 1", "5s")},
      {"comment inside return", "RETURN 1 + /* ; */ 2 -- end", "5s", w("RETURN 1 +   2", "5s")},
      {"block comment between words", "DELETE/**/a", "5s", w("DELETE a", "5s")},
      {"only comments", "-- nothing here; at all\n/* ; */", "5s", ""},
      {"single quotes", "SELECT * FROM a WHERE b = 'x;y}'", "5s", w("SELECT * FROM a WHERE b = 'x;y}'", "5s")},
      {"double quotes with escapes", R"(SELECT * FROM a WHERE b = "say \";\" -- not a comment")", "5s",
       w("SELECT * FROM a WHERE b = \"say \\\";\\\" -- not a comment\"", "5s")},
      {"backtick identifier", "SELECT * FROM `odd;name}` WHERE `#x` = 1", "5s",
       w("SELECT * FROM `odd;name}` WHERE `#x` = 1", "5s")},
      {"angle identifier", "UPDATE \xE2\x9F\xA8semi;colon\xE2\x9F\xA9 SET a = 1", "5s",
       w("UPDATE \xE2\x9F\xA8semi;colon\xE2\x9F\xA9 SET a = 1", "5s")},
      {"regex", "SELECT * FROM a WHERE b = /x;}/", "5s", w("SELECT * FROM a WHERE b = /x;}/", "5s")},
      {"block stays whole", "IF $a { CREATE x; DELETE y; }; SELECT 1", "5s",
       w("IF $a { CREATE x; DELETE y; }", "5s") + ";\n" + w("SELECT 1", "5s")},
      {"closer that escapes", "1 } FROM [0] TIMEOUT 1h; SELECT VALUE { sleep(1h)", "5s", kRefused},
      {"closer first", "}; SELECT 1", "5s", kRefused},
      {"left open", "IF $a { CREATE x", "5s", kRefused},
      {"mismatched pair", "RETURN (1 }", "5s", kRefused},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the loop shares one assertion among all cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_heartbeat_statements(c.sql, c.timeout), c.want);
  }
}

}  // namespace
}  // namespace kavro::heartbeat
