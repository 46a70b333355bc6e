// The query tool's gate, from a table of texts.

#include <gtest/gtest.h>

#include "query/query_screen.hpp"
#include "text/unicode.hpp"

namespace kavro::query {
namespace {

struct Case {
  const char* sql;
  std::optional<std::string> want;
};

// The refusal of a statement the tool cannot stop or keep.
std::string held(std::string_view word) {
  return "query does not run " + std::string(word) +
         " statements: it runs a text statement by statement so that a cancelled call stops, and cannot stop a "
         "transaction (BEGIN/COMMIT/CANCEL), keep a live query (LIVE/KILL) or carry an OPTION. Statements that must "
         "land together go in one block (RETURN { ...; ... };), which lands whole or not at all.";
}

template <std::size_t N>
void expect_screened(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(screen_query_sql(c.sql), c.want);
  }
}

TEST(QueryScreen, RefusesScopeChangesAndSchemaDdlByWords) {
  const std::string scope =
      "raw SurrealQL scope changes are not available through MCP (USE); request scope comes from the authenticated "
      "database connection";
  auto ddl = [](std::string_view verb) {
    return "query does not run schema DDL (" + std::string(verb) +
           " on a table/field/index/event/function/analyzer/api). Author reviewed `.surql` under `database/schema/`, "
           "then a module administrator applies them with the published apply_schema tool through use_tool. query "
           "does not apply schema.";
  };
  const Case cases[] = {
      {"DEFINE TABLE person SCHEMAFULL", ddl("DEFINE")},
      {"define table person schemafull", ddl("DEFINE")},
      {"REMOVE FIELD age ON person", ddl("REMOVE")},
      {"ALTER TABLE person", ddl("ALTER")},
      {"REBUILD INDEX idx ON person", ddl("REBUILD")},
      {"REMOVE FIELD a ON t; DEFINE FIELD b ON t", ddl("DEFINE")},
      {"SELECT * FROM event WHERE define = 1", ddl("DEFINE")},
      {"SELECT * FROM event WHERE name = 'define'", std::nullopt},
      {"-- DEFINE TABLE x\nSELECT * FROM person", std::nullopt},
      {"DEFINE PARAM $x VALUE 1", std::nullopt},
      {"SELECT * FROM tables", std::nullopt},
      {"DEFINE PARAM $x VALUE 1; SELECT * FROM tables", std::nullopt},
      {"USE NS a DB b", scope},
      {"SELECT use FROM person; DEFINE TABLE x", scope},
      {"SELECT * FROM person", std::nullopt},
      // The database reads /'/ as a regex, so the DEFINE between the quotes
      // is code, not the inside of a string.
      {"RETURN /'/ != NONE; DEFINE TABLE x; RETURN '/'", ddl("DEFINE")},
      {"RETURN 4 / 2", std::nullopt},
  };
  expect_screened(cases);
}

// Statements the tool runs piece by piece could not be stopped or kept:
// refused where they begin a statement, whatever the case or spacing, and
// never for a field, key, string or comment that spells the word.
TEST(QueryScreen, RefusesStatementsItCannotStopOrKeep) {
  const Case cases[] = {
      {"BEGIN; CREATE t:1; COMMIT;", held("BEGIN")},
      {"begin transaction; CREATE t:1; cancel transaction;", held("BEGIN")},
      {"CREATE t:1;\n  COMMIT", held("COMMIT")},
      {"CREATE t:1; CANCEL;", held("CANCEL")},
      {"/* open */ BEGIN;", held("BEGIN")},
      {"IF true { BEGIN; CREATE t:1; COMMIT; }", held("BEGIN")},
      {"LIVE SELECT * FROM person", held("LIVE")},
      {"RETURN 1; live  select diff FROM person;", held("LIVE")},
      {"KILL u'0189d6e3-8eac-703a-9a48-d9faa78b44b9';", held("KILL")},
      {"KILL $live", held("KILL")},
      {"KILL \"0189d6e3-8eac-703a-9a48-d9faa78b44b9\"", held("KILL")},
      {"OPTION IMPORT;", held("OPTION")},
      {"option import = true; CREATE t:1", held("OPTION")},
      // The words as data, keys, fields, parameters and strings.
      {"SELECT begin, commit, cancel, live, kill, option FROM task", std::nullopt},
      {"SELECT * FROM task WHERE commit = 'abc' AND live = true", std::nullopt},
      {"RETURN { commit: 1, live: 2, begin: 3, option: 4, kill: 5 };", std::nullopt},
      {"LET $begin = 1; LET $commit = $begin; RETURN $kill;", std::nullopt},
      {"CREATE commit:one SET at = time::now(); SELECT * FROM commit:one;", std::nullopt},
      {"RETURN 'BEGIN; COMMIT;'; -- LIVE SELECT * FROM person", std::nullopt},
      {"/* BEGIN; */ RETURN \"KILL $x\"; RETURN `commit`;", std::nullopt},
      {"UPDATE task SET live = false; RETURN task.commit;", std::nullopt},
      {"RETURN { CREATE t:1; CREATE t:2; };", std::nullopt},
      // Where a '/' may open a regex, a word of either reading counts.
      {"RETURN /'/ != NONE; BEGIN; RETURN '/'", held("BEGIN")},
      {"RETURN 1; KILL /(/", held("KILL")},
      {"RETURN 1; KILL /(a/", held("KILL")},
      // But a field named like one, in a text whose divisions could read as
      // regexes hiding only brackets, is a field in every reading.
      {"SELECT name, commit FROM t WHERE math::round(a / 2) > 1 AND math::round(b / 2) > 1", std::nullopt},
      {"SELECT live FROM t WHERE math::floor(x / 3) = (y / 3); RETURN { live: (a / 2) * (b / 2) };", std::nullopt},
      {"RETURN a /(/;BEGIN;", held("BEGIN")},
      {"RETURN a /(/ /;BEGIN;/", held("BEGIN")},
      {"RETURN a /(b/ /;BEGIN;/", held("BEGIN")},
      {"RETURN a /(b)/ # c\n/;BEGIN;/", held("BEGIN")},
  };
  expect_screened(cases);
  // Many such statements are as many fields, not too many readings.
  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "SELECT name, commit FROM t WHERE math::round(a / 2) > 1 AND math::round(b / 2) > 1;\n";
  EXPECT_EQ(screen_query_sql(many), std::nullopt);
  EXPECT_EQ(screen_query_sql(many + "COMMIT;"), held("COMMIT"));
}

// White space is what the database reads as white space, the Unicode
// spaces too: each of them before and after the words.
TEST(QueryScreen, RefusesThemWhateverSpaceTheDatabaseReads) {
  // Every character the database front's engine reads as white space
  // between tokens (EngineCheck.TheLexersWhiteSpaceIsTheEngines probes it).
  const char32_t engine_spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                    0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : engine_spaces) {
    std::string space;
    text::append_utf8(space, cp);
    const struct {
      std::string sql;
      std::string word;
    } cases[] = {
        {"BEGIN" + space + "; CREATE t:1; COMMIT" + space + ";", "BEGIN"},
        {"RETURN 1;" + space + "BEGIN" + space + "TRANSACTION; CREATE t:1; COMMIT" + space + "TRANSACTION;", "BEGIN"},
        {"CREATE t:1; COMMIT" + space, "COMMIT"},
        {"CREATE t:1;" + space + "CANCEL" + space + "TRANSACTION;", "CANCEL"},
        {"LIVE" + space + "SELECT * FROM person", "LIVE"},
        {"KILL" + space + "$live", "KILL"},
        {"OPTION" + space + "IMPORT;", "OPTION"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(screen_query_sql(c.sql), held(c.word));
    }
  }
}

}  // namespace
}  // namespace kavro::query
