#pragma once
// The gate of SurrealQL text sent through the query tool: no change of the
// session's namespace or database, no schema definition, and no statement
// the tool cannot stop or keep (query/session_statement.hpp), judged by the
// code (comments and string literals give no words).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kavro::query {

// Nothing when the text may run; otherwise the refusal message.
[[nodiscard]] std::optional<std::string> screen_query_sql(std::string_view sql);

// Texts up to this size are screened where they are awaited: well under a
// millisecond, and no wait for a thread of the pool (query_screen_bench).
inline constexpr std::size_t kInlineScreenBytes = std::size_t{16} << 10;

// screen_query_sql awaited: a longer text is read on the blocking pool
// (async/blocking.hpp), so its cost falls there and not on the thread that
// serves other requests. kScreenFailed when the screen could not finish.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> screen_query_sql_awaited(std::string sql);
inline constexpr std::string_view kScreenFailed = "query could not be screened; nothing ran";

}  // namespace kavro::query
