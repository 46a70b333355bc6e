#pragma once
// Query requests to the server: the readiness wait, resends after
// connection failures (200 ms doubling to 3200 ms), the resend of a token
// refused as not yet valid, recovery from a refused token by signing in
// again, and the server-version floor.

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/fresh_token.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

// Waits before resends 1 to 5 after a connection failure.
inline constexpr std::chrono::milliseconds kConnectRetryDelays[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(400), std::chrono::milliseconds(800),
    std::chrono::milliseconds(1600), std::chrono::milliseconds(3200)};
// Time limit of the version probe.
inline constexpr std::chrono::seconds kVersionProbeTimeout{5};

inline constexpr std::string_view kVersionFloorText =
    "LIVE permission floor: SurrealDB must be at/above 3.0.0 (CVE-2025-11060)";

// One query request: readiness wait, then /rpc (variables) or /sql (none),
// resent after connection failures. Any status is an answer; a 401 for a
// token that reads is logged, saying which token, why and what comes next.
// LibError::Http for other send failures; the readiness wait's LibError::Db.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryAnswer, error::LibError>> post_query_request(
    const DbClient& client, const TokenPtr& token, std::string_view text, const Variables& variables);

// post_query_request, resent once when a 401 came for a token whose nbf lies ahead.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryAnswer, error::LibError>> send_query_once(
    const DbClient& client, const TokenPtr& token, std::string_view text, const Variables& variables);

// send_query_once classified: unauthorized (401) or answered.
[[nodiscard]] boost::asio::awaitable<std::expected<Attempt<QueryAnswer>, error::LibError>> query_attempt(
    const DbClient& client, TokenPtr token, std::string_view text, const Variables& variables);

// The query with a current token; after a 401 a handle with credentials signs
// in again and resends (twice at most, 250 ms apart). A final 401 is
// returned as the answer for the decoder to report.
[[nodiscard]] boost::asio::awaitable<std::expected<QueryAnswer, error::LibError>> send_query(
    const DbClient& client, std::string_view text, const Variables& variables);

// GET /version with the token: the floor holds (attempt answered, value
// unused), unauthorized, or the floor error for any other failure.
[[nodiscard]] boost::asio::awaitable<std::expected<Attempt<TokenPtr>, error::LibError>> probe_server_version(
    const DbClient& client, TokenPtr token);

// Holds for a version (optionally quoted, "v"-, "surrealdb-" or
// "surreal-"-prefixed) of major 3 or more without pre-release part.
// LibError::Db with kVersionFloorText otherwise.
[[nodiscard]] std::expected<void, error::LibError> check_version_floor(std::string_view text);

// A request that never got an answer names the database URL it was for, so a
// caller can tell an unreachable database from any other network failure; the
// kind (connect, time-out, ...) is kept.
[[nodiscard]] error::LibError database_transport_failure(http::HttpError error, std::string_view url);

// Whether an error's text, however wrapped, holds a database_transport_failure:
// the database was not reached, or did not answer.
[[nodiscard]] bool names_unreached_database(std::string_view error_text);

}  // namespace kavro::db
