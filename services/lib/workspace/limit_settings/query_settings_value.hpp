#pragma once
// Reads one settings section from the module database through its getter
// function, in the client's own session (so the caller's rights apply).

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::limit_settings {

// Runs `query` (a getter statement such as "RETURN fn::git_settings_get();")
// and gives the section's settings object. Failures are texts for the
// caller, who decides whether to fall back to the defaults:
//   "could not read {label}: {error}"  the query failed (LibError display text)
//   "could not read {label}"           the answer is not one settings object
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> query_settings_value(
    const db::DbClient& client, std::string_view query, std::string_view label);

// The failure texts, for callers that read the answer another way.
[[nodiscard]] std::string settings_query_failed(std::string_view label, std::string_view error);
[[nodiscard]] std::string settings_not_an_object(std::string_view label);

}  // namespace kavro::limit_settings
