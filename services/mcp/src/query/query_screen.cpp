#include "query/query_screen.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "module/scope_change.hpp"
#include "query/session_statement.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {
namespace {

// What a schema definition acts on.
constexpr std::array<std::string_view, 7> kTargets = {"TABLE",    "FIELD",    "INDEX", "EVENT",
                                                      "FUNCTION", "ANALYZER", "API"};
// Sought in this order; the first present is the one named.
constexpr std::array<std::string_view, 4> kVerbs = {"DEFINE", "REMOVE", "ALTER", "REBUILD"};

}  // namespace

std::optional<std::string> screen_query_sql(std::string_view sql) {
  if (auto keyword = module::find_scope_change_statement(sql)) {
    return fmt::format(
        "raw SurrealQL scope changes are not available through MCP ({}); request scope comes from the authenticated "
        "database connection",
        *keyword);
  }
  // Every reading of an unclear '/': the database may take one as a regex
  // where a plain reading sees division, and the other way round.
  const auto words = schema_guard::surql_words_of_every_reading(sql);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // The whole text is judged, not statement by statement: a target word and
  // a verb anywhere refuse it.
  if (std::any_of(kTargets.begin(), kTargets.end(), has)) {
    for (auto verb : kVerbs) {
      if (has(verb)) {
        return fmt::format(
            "query does not run schema DDL ({} on a table/field/index/event/function/analyzer/api). Author reviewed "
            "`.surql` under `database/schema/`, then a module administrator applies them with the published "
            "apply_schema tool through use_tool. query does not apply schema.",
            verb);
      }
    }
  }
  if (auto statement = find_session_statement(sql)) {
    return fmt::format(
        "query does not run {} statements: it runs a text statement by statement so that a cancelled call stops, "
        "and cannot stop a transaction (BEGIN/COMMIT/CANCEL), keep a live query (LIVE/KILL) or carry an OPTION. "
        "Statements that must land together go in one block (RETURN {{ ...; ... }};), which lands whole or not at "
        "all.",
        *statement);
  }
  return std::nullopt;
}

}  // namespace kavro::query
