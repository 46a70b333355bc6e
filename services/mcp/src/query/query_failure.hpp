#pragma once
// Turning a failed query's text into a stable query_ code with advice, by the
// fragments of the database's messages it holds.

#include <string>
#include <string_view>

namespace kavro::query {

// The explanation of `failure` (the display text of the failed run) for the
// statement text `sql`; `failure` unchanged when no fragment is known.
[[nodiscard]] std::string explain_query_failure(std::string_view sql, std::string_view failure);

}  // namespace kavro::query
