#include "query/query_screen.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "query/session_statement.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {
namespace {

// What a schema definition acts on.
constexpr std::array<std::string_view, 7> kTargets = {"TABLE",    "FIELD",    "INDEX", "EVENT",
                                                      "FUNCTION", "ANALYZER", "API"};
// Sought in this order; the first present is the one named.
constexpr std::array<std::string_view, 4> kVerbs = {"DEFINE", "REMOVE", "ALTER", "REBUILD"};

// What the words and statements of every reading of a text hold, gathered
// in one walk over the readings.
struct Findings {
  bool scope_change = false;
  bool target = false;
  std::array<bool, kVerbs.size()> verbs{};
  std::optional<std::string> statement;

  void take_words(const std::vector<std::string>& words) {
    for (const auto& word : words) {
      if (word == "USE") scope_change = true;
      if (std::find(kTargets.begin(), kTargets.end(), word) != kTargets.end()) target = true;
      for (std::size_t v = 0; v < kVerbs.size(); ++v) verbs[v] = verbs[v] || word == kVerbs[v];
    }
  }
};

Findings findings_of(std::string_view sql) {
  Findings found;
  // Every reading of an unclear '/': the database may take one as a regex
  // where a plain reading sees division, and the other way round.
  const bool whole = schema_guard::for_each_surql_reading(sql, [&](const schema_guard::SurqlReading& reading) {
    found.take_words(schema_guard::surql_words(reading.text, reading.spans));
    if (!found.statement) found.statement = session_statement_of_reading(reading);
  });
  if (!whole) {
    // Too many readings to look at: every word of the text's letters counts.
    const auto words = schema_guard::surql_letter_words(sql);
    found.take_words(words);
    if (!found.statement) found.statement = session_word_among(words);
  }
  return found;
}

}  // namespace

std::optional<std::string> screen_query_sql(std::string_view sql) {
  const auto found = findings_of(sql);
  // The scope test is the one every request session applies
  // (module::find_scope_change_statement): any USE word of any reading.
  if (found.scope_change) {
    return fmt::format(
        "raw SurrealQL scope changes are not available through MCP ({}); request scope comes from the authenticated "
        "database connection",
        "USE");
  }
  // The whole text is judged, not statement by statement: a target word and
  // a verb anywhere refuse it.
  if (found.target) {
    for (std::size_t v = 0; v < kVerbs.size(); ++v) {
      if (found.verbs[v]) {
        return fmt::format(
            "query does not run schema DDL ({} on a table/field/index/event/function/analyzer/api). Author reviewed "
            "`.surql` under `database/schema/`, then a module administrator applies them with the published "
            "apply_schema tool through use_tool. query does not apply schema.",
            kVerbs[v]);
      }
    }
  }
  if (found.statement) {
    return fmt::format(
        "query does not run {} statements: it runs a text statement by statement so that a cancelled call stops, "
        "and cannot stop a transaction (BEGIN/COMMIT/CANCEL), keep a live query (LIVE/KILL) or carry an OPTION. "
        "Statements that must land together go in one block (RETURN {{ ...; ... }};), which lands whole or not at "
        "all.",
        *found.statement);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> screen_query_sql_awaited(std::string sql) {
  if (sql.size() <= kInlineScreenBytes) co_return screen_query_sql(sql);
  auto screening = async::run_blocking([sql = std::move(sql)] { return screen_query_sql(sql); });
  auto screened = co_await std::move(screening);
  if (!screened) co_return std::string(kScreenFailed);
  co_return std::move(*screened);
}

}  // namespace kavro::query
