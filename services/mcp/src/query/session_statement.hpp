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

namespace kavro::query {

// The keyword (upper case) of the first such statement of `sql`, or nothing.
// A word counts where a statement begins and what follows it is that
// statement's grammar, so a field or object key named `commit` or `live` is
// no statement. Where a '/' may read as a regex and change what is code, any
// such word of either reading counts.
[[nodiscard]] std::optional<std::string> find_session_statement(std::string_view sql);

}  // namespace kavro::query
