#pragma once
// The gate of SurrealQL text sent through the query tool: no change of the
// session's namespace or database, and no schema definition, judged by the
// words of the code (comments and string literals give none).

#include <optional>
#include <string>
#include <string_view>

namespace kavro::query {

// Nothing when the text may run; otherwise the refusal message.
[[nodiscard]] std::optional<std::string> screen_query_sql(std::string_view sql);

}  // namespace kavro::query
