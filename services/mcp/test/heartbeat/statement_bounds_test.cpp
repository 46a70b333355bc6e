#include "heartbeat/statement_bounds.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::heartbeat {
namespace {

struct Case {
  std::string name, sql, timeout, want;
};

TEST(StatementBounds, EveryDataStatementGetsItsOwnTimeoutLine) {
  const std::vector<Case> cases{
      {"two statements", "SELECT * FROM task; UPDATE task SET done = true;", "30s",
       "SELECT * FROM task\nTIMEOUT 30s;\nUPDATE task SET done = true\nTIMEOUT 30s"},
      {"bad timeout", "SELECT 1", "soon", "SELECT 1\nTIMEOUT 300s"},
      {"empty timeout", "SELECT 1", "", "SELECT 1\nTIMEOUT 300s"},
      {"too long a timeout", "DELETE x", "1h", "DELETE x\nTIMEOUT 300s"},
      {"let then return", "LET $a = 1; RETURN $a;", "30s",
       "LET $a = 1;\nSELECT VALUE ($a) FROM ONLY [0]\nTIMEOUT 30s"},
      {"bare return", "return", "30s", "SELECT VALUE (NONE) FROM ONLY [0]\nTIMEOUT 30s"},
      {"bare return, other case", "  ReTuRn  ;", "30s", "SELECT VALUE (NONE) FROM ONLY [0]\nTIMEOUT 30s"},
      {"every bounded word", "select 1; CREATE a; Update a; delete a; INSERT INTO a {}; UPSERT a; RELATE a->b->c; rebuild index i on a",
       "1s",
       "select 1\nTIMEOUT 1s;\nCREATE a\nTIMEOUT 1s;\nUpdate a\nTIMEOUT 1s;\ndelete a\nTIMEOUT 1s;\nINSERT INTO a {}\nTIMEOUT "
       "1s;\nUPSERT a\nTIMEOUT 1s;\nRELATE a->b->c\nTIMEOUT 1s;\nrebuild index i on a\nTIMEOUT 1s"},
      {"left alone", "DEFINE TABLE t; (SELECT 1); returned_value; LET $x = 2", "1s",
       "DEFINE TABLE t;\n(SELECT 1);\nreturned_value;\nLET $x = 2"},
      {"only separators", " ; ;\n; ", "1s", ""},
      {"empty", "", "1s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_heartbeat_statements(c.sql, c.timeout), c.want);
  }
}

// A comment can neither hide the clause appended after it nor the statement
// that follows it, and a ';' inside a string, identifier or comment splits
// nothing.
TEST(StatementBounds, CommentsAndQuotingNeverMoveABoundary) {
  const std::vector<Case> cases{
      {"trailing -- comment", "SELECT * FROM a -- note; still the comment\n; SELECT 2", "5s",
       "SELECT * FROM a\nTIMEOUT 5s;\nSELECT 2\nTIMEOUT 5s"},
      {"trailing # comment", "SELECT * FROM a # note;", "5s", "SELECT * FROM a\nTIMEOUT 5s"},
      {"trailing // comment", "SELECT * FROM a // note", "5s", "SELECT * FROM a\nTIMEOUT 5s"},
      {"trailing block comment", "SELECT * FROM a /* note; */", "5s", "SELECT * FROM a\nTIMEOUT 5s"},
      {"unclosed block comment", "SELECT * FROM a; /* SELECT 2; DELETE b", "5s", "SELECT * FROM a\nTIMEOUT 5s"},
      {"comment before the keyword", "-- first\n# second\n// third\n/* fourth */ RETURN 1", "5s",
       "SELECT VALUE (1) FROM ONLY [0]\nTIMEOUT 5s"},
      {"comment inside return", "RETURN 1 + /* ; */ 2 -- end", "5s", "SELECT VALUE (1 +   2) FROM ONLY [0]\nTIMEOUT 5s"},
      {"block comment between words", "DELETE/**/a", "5s", "DELETE a\nTIMEOUT 5s"},
      {"only comments", "-- nothing here; at all\n/* ; */", "5s", ""},
      {"single quotes", "SELECT * FROM a WHERE b = 'x;y'", "5s", "SELECT * FROM a WHERE b = 'x;y'\nTIMEOUT 5s"},
      {"double quotes with escapes", R"(SELECT * FROM a WHERE b = "say \";\" -- not a comment")", "5s",
       "SELECT * FROM a WHERE b = \"say \\\";\\\" -- not a comment\"\nTIMEOUT 5s"},
      {"backtick identifier", "SELECT * FROM `odd;name` WHERE `#x` = 1", "5s",
       "SELECT * FROM `odd;name` WHERE `#x` = 1\nTIMEOUT 5s"},
      {"angle identifier", "UPDATE \xE2\x9F\xA8semi;colon\xE2\x9F\xA9 SET a = 1", "5s",
       "UPDATE \xE2\x9F\xA8semi;colon\xE2\x9F\xA9 SET a = 1\nTIMEOUT 5s"},
      {"quoted first word", "`select` ; \xE2\x9F\xA8update\xE2\x9F\xA9", "5s", "`select`;\n\xE2\x9F\xA8update\xE2\x9F\xA9"},
      {"block stays whole", "IF $a { CREATE x; DELETE y; }; SELECT 1", "5s", "IF $a { CREATE x; DELETE y; };\nSELECT 1\nTIMEOUT 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound_heartbeat_statements(c.sql, c.timeout), c.want);
  }
}

}  // namespace
}  // namespace kavro::heartbeat
