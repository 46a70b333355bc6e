#pragma once
// Statements the query tool cannot honour: it runs a text statement by
// statement so that a cancelled call stops before its next one, and a
// transaction (BEGIN, COMMIT, CANCEL) would then land whole after the
// caller was told it stopped; a live query (LIVE, KILL) outlives the call,
// whose client never hears its notifications; an OPTION reaches past the
// statement it stands in. Judged on the code of the text through the
// project's SurrealQL lexer, so strings and comments cannot hide or fake one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {

// The keyword (upper case) of the first such statement of `sql`, or nothing.
// A word counts where a statement begins and what follows it is that
// statement's grammar, so a field or object key named `commit` or `live` is
// no statement; white space is what the database reads as such. Every
// reading the database may take of an unclear '/' is looked at
// (schema_guard::for_each_surql_reading); when they are too many, any such
// word of the text's letters counts.
[[nodiscard]] std::optional<std::string> find_session_statement(std::string_view sql);

// The same of one reading of a text, and of the words of a text whose
// readings are too many to look at (any such word counts): for a screen
// that walks the readings once for all its checks.
[[nodiscard]] std::optional<std::string> session_statement_of_reading(const schema_guard::SurqlReading& reading);
[[nodiscard]] std::optional<std::string> session_word_among(const std::vector<std::string>& words);

}  // namespace kavro::query
