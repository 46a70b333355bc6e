// The query tool's gate, from a table of texts.

#include <gtest/gtest.h>

#include "query/query_screen.hpp"

namespace kavro::query {
namespace {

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
  struct Case {
    const char* sql;
    std::optional<std::string> want;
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(screen_query_sql(c.sql), c.want);
  }
}

}  // namespace
}  // namespace kavro::query
