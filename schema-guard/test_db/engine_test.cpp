// Checks against the database engine itself: the DEFINE-only copies the guard
// hands on are SurrealQL the engine runs, and the nested definition forms the
// authority check and the extension fence refuse are forms the engine really
// executes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db_front.hpp"
#include "kernel/kernel_source.hpp"
#include "kernel_fixture.hpp"
#include "schema_guard/database_authority.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_guard/io_error.hpp"
#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "text/unicode.hpp"

namespace kavro::schema_guard {
namespace {

using kavro::test::fresh_database;
using kavro::test::root_sql;

// Every statement of `sql` ran without error.
void expect_all_ok(const nlohmann::json& results) {
  ASSERT_TRUE(results.is_array());
  for (const auto& r : results) EXPECT_EQ(r.value("status", ""), "OK") << r.dump();
}

TEST(EngineCheck, DefineOnlyCopiesRunOnTheEngine) {
  const std::string source =
      "DEFINE TABLE book SCHEMAFULL COMMENT 'Books';\n"
      "-- retired in 2.0\n"
      "REMOVE TABLE IF EXISTS shelf;\n"
      "DEFINE FIELD title ON book TYPE string COMMENT 'Title';\n"
      "DEFINE FUNCTION fn::title_of($b: record<book>) { LET $t = $b.title; RETURN $t; } COMMENT 'Title of a book';\n"
      "remove field old ON book;\n"
      "DEFINE EVENT touched ON book WHEN $event = 'UPDATE' THEN { CREATE log SET at = time::now(); } COMMENT 'Log';\n"
      "REMOVE INDEX gone ON book";
  const std::string copy = define_only_text(source);
  ASSERT_NE(copy, source);
  EXPECT_EQ(copy.find("REMOVE"), std::string::npos);  // absence-marker: structural (a script built from fixed text)
  EXPECT_EQ(copy.find("remove"), std::string::npos);  // absence-marker: structural (a script built from fixed text)
  const auto db = fresh_database();
  expect_all_ok(root_sql(db, copy));
  const auto info = root_sql(db, "INFO FOR DB;");
  EXPECT_TRUE(info[0]["result"]["tables"].contains("book"));
  EXPECT_TRUE(info[0]["result"]["functions"].contains("title_of"));
}

// The project's own kernel as the guard hands it on: the DEFINE-only copy of
// every file, in path order with the module root filled in, runs on the
// engine, although the kernel retires definitions with REMOVE statements.
TEST(EngineCheck, DefineOnlyCopiesOfTheProjectKernelRunOnTheEngine) {
  namespace stdfs = std::filesystem;
  const stdfs::path schema = kavro::test::source_dir() / "module-template/system/database/schema";
  std::vector<stdfs::path> files;
  ASSERT_TRUE(collect_surql_files(schema, files).has_value());
  sort_path_order(files);
  ASSERT_FALSE(files.empty());
  const kavro::test::TempDir module_root;
  const auto db = fresh_database();
  std::size_t copies_with_cuts = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(relative_display(file, schema));
    const auto text = read_utf8_file(file);
    ASSERT_TRUE(text.has_value());
    std::string copy = define_only_text(*text);
    if (copy != *text) ++copies_with_cuts;
    for (const auto& head : parse_ddl_heads(copy)) {
      EXPECT_NE(head.verb, DdlVerb::kRemove) << head.kind << " " << head.name;
    }
    expect_all_ok(root_sql(db, kavro::kernel::with_module_root(std::move(copy), module_root.path().string())));
  }
  EXPECT_GT(copies_with_cuts, 0u);
  const auto tables = root_sql(db, "INFO FOR DB;")[0]["result"]["tables"];
  for (const char* table : {"repo_node", "user", "module"}) EXPECT_TRUE(tables.contains(table)) << table;
}

TEST(EngineCheck, TheKernelFixtureSchemaIsRealSurrealQL) {
  const auto db = fresh_database();
  expect_all_ok(root_sql(db, testing::kernel_schema_surql()));
}

TEST(EngineCheck, NestedDefinitionsRunAndAreRefused) {
  struct Case {
    std::string name, sql, finding;
  };
  const std::vector<Case> cases = {
      {"in parentheses", "RETURN (DEFINE USER p1 ON NAMESPACE PASSWORD 'x' ROLES VIEWER);",
       "DEFINE USER p1 ON NAMESPACE"},
      {"bare after LET", "LET $a = DEFINE USER p2 ON NAMESPACE PASSWORD 'x' ROLES VIEWER;",
       "DEFINE USER p2 ON NAMESPACE"},
      {"glued by a comment", "DEFINE/**/USER p3 ON NAMESPACE PASSWORD 'x' ROLES VIEWER;",
       "DEFINE USER p3 ON NAMESPACE"},
      {"in a block", "IF true { DEFINE USER p4 ON NAMESPACE PASSWORD 'x' ROLES VIEWER };",
       "DEFINE USER p4 ON NAMESPACE"},
  };
  const auto db = fresh_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_all_ok(root_sql(db, c.sql));
    std::vector<std::string> findings;
    scan_authority_text(c.sql, findings);
    EXPECT_EQ(findings, std::vector<std::string>{c.finding});
  }
  const auto users = root_sql(db, "INFO FOR NS;")[0]["result"]["users"];
  for (const char* u : {"p1", "p2", "p3", "p4"}) EXPECT_TRUE(users.contains(u)) << u;

  // A function body runs its DDL when called: the fence must see it.
  const std::string fn = "DEFINE FUNCTION fn::make() { RETURN (DEFINE TABLE made); } COMMENT 'm';";
  expect_all_ok(root_sql(db, fn + " RETURN fn::make();"));
  EXPECT_TRUE(root_sql(db, "INFO FOR DB;")[0]["result"]["tables"].contains("made"));
  const auto nested = nested_ddl_heads(fn);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].name, "made");
}

TEST(EngineCheck, ShortLevelNamesDefineNamespaces) {
  const auto db = fresh_database();
  const std::string ns = "guard_" + db.ns;
  expect_all_ok(root_sql(db, "DEFINE NS " + ns + ";"));
  std::vector<std::string> findings;
  scan_authority_text("DEFINE NS " + ns + ";", findings);
  EXPECT_EQ(findings, std::vector<std::string>{"DEFINE NS"});
  expect_all_ok(root_sql(db, "REMOVE NS " + ns + ";"));
}

// The lexer's white space is the engine's: every Unicode White_Space
// character and the characters that look like one, each between two tokens.
// The engine takes U+00A0, U+3000 and the rest as spaces, also between the
// words of a statement the query tool refuses; U+0085, U+2028 and U+2029 it
// refuses outside comments, as the zero-width ones.
TEST(EngineCheck, TheLexersWhiteSpaceIsTheEngines) {
  const auto db = fresh_database();
  expect_all_ok(root_sql(db, "DEFINE TABLE t SCHEMALESS;"));
  std::vector<char32_t> candidates = {0x85,   0xA0,   0x1680, 0x180E, 0x200B, 0x200C, 0x200D, 0x2028,
                                      0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF, 0x7F};
  for (char32_t c = 0; c <= 0x20; ++c) candidates.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) candidates.push_back(c);
  for (const char32_t c : candidates) {
    std::string space;
    text::append_utf8(space, c);
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)));
    bool engine_space = false;
    try {
      const auto answer = root_sql(db, "RETURN" + space + "7;");
      engine_space = answer.size() == 1 && answer[0].value("status", "") == "OK" && answer[0]["result"] == 7;
    } catch (const std::runtime_error&) {
      // A parse error: the engine read no space there.
    }
    EXPECT_EQ(is_surql_space(c), engine_space);
    EXPECT_EQ(surql_space_length(space, 0), engine_space ? space.size() : 0);
    if (engine_space) {
      expect_all_ok(root_sql(db, "BEGIN" + space + "TRANSACTION; RETURN 1; COMMIT" + space + "TRANSACTION;" + space +
                                     "LIVE" + space + "SELECT * FROM t;"));
    }
  }
}

}  // namespace
}  // namespace kavro::schema_guard
