#pragma once
// The two direct HTTP calls `kavro` makes to the database server outside the
// shared client: one SurrealQL text as the configured user, failing on any
// statement error, and the endpoint's HTTP base.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/command_error.hpp"
#include "config/env_config.hpp"
#include "http/http_client.hpp"
#include "json/value.hpp"

namespace kavro::surreal {

// "ws://" -> "http://", "wss://" -> "https://" (case-sensitive); any other
// text unchanged, a trailing slash or path included.
[[nodiscard]] std::string endpoint_to_http(std::string_view endpoint);

// The message of the next failed statement from `position` on, advancing
// past it; nothing when none is left. "unknown error" for a failure without
// a text result.
[[nodiscard]] std::optional<std::string> statement_error_message(const std::vector<json::Value>& results,
                                                                 std::size_t& position);

// POSTs `sql` to {endpoint}/sql with Basic credentials and the configured
// namespace and database. Succeeds only on a 2xx answer none of whose
// statements failed.
[[nodiscard]] boost::asio::awaitable<common::CommandResult> surreal_http_call(std::string_view sql,
                                                                              http::HttpClient& client,
                                                                              const config::EnvConfig& config);

}  // namespace kavro::surreal
