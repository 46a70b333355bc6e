#pragma once
// The repository search behind search_files: one bounded SELECT over the
// module's projection, run in the caller's request session so that the
// database's permissions and an explicit grant test decide what the caller
// sees, and the rows it returns checked against their conversions.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "audit/database_explanation.hpp"
#include "request/request_session.hpp"
#include "search/search_request.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::search {

// The compact JSON list of rows (members in byte order), or a failure text.
// A semantic search embeds its query through the module's File search
// provider and fails with that embedding's text unchanged.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> find_repo_nodes(SearchRequest request,
                                                                        const request::RequestSession& session,
                                                                        const tool_kit::ServiceState& service);

// Each text trimmed of Unicode white space; the empty ones left out.
[[nodiscard]] std::vector<std::string> keep_nonblank_trimmed(const std::vector<std::string>& texts);

inline constexpr std::string_view kMissDetail =
    "No accessible file matches all query words with the current filters. Try fewer words to widen the search. "
    "This is a word-search miss, not a search error.";

}  // namespace kavro::search
