#pragma once
// The gate of SurrealQL text sent through the query tool: no change of the
// session's namespace or database, no schema definition, and no statement
// the tool cannot stop or keep (query/session_statement.hpp), judged by the
// code (comments and string literals give no words).

#include <optional>
#include <string>
#include <string_view>

namespace kavro::query {

// Nothing when the text may run; otherwise the refusal message.
[[nodiscard]] std::optional<std::string> screen_query_sql(std::string_view sql);

}  // namespace kavro::query
