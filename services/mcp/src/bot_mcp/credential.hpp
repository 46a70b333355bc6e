#pragma once
// The text that goes into an outbound session's bearer header, read at the
// moment of use: a bearer connection's stored token, or an OAuth
// connection's current access token, refreshed first when it is due (or
// the server just refused it). Refreshes of every connection in the process
// run one at a time under one lock; a caller that waited looks at the
// stored record again, so a token another caller just refreshed is used,
// not refreshed twice.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/keyed_lock.hpp"
#include "bot_mcp/connections.hpp"
#include "bot_mcp/remote_session.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::bot_mcp {

// Turns a stored OAuth record into a new one through the token endpoint;
// the needs-sign-in text or another error text otherwise.
using TokenRefresher = std::function<boost::asio::awaitable<std::expected<json::Value, std::string>>(
    const db::DbClient& db, const BotConnection& connection, const json::Value& record)>;

// The process-wide lock table refreshes run under, one key per stored
// credential (its database and credential key).
[[nodiscard]] async::KeyedLock& oauth_refresh_lock();

// How connection_credential decides; tests set the clock and the refresher.
struct CredentialOptions {
  std::function<std::uint64_t()> now;  // now_unix_seconds when unset
  TokenRefresher refresh;              // unset: refresh_connection_token over `outbound`
  OutboundOptions outbound;
};

// None: the connection names no credential (no credential_key text, an
// `auth` other than "bearer" or "oauth", absent counting as "bearer"), or
// nothing is stored. An error: the read's text, or "mcp connection {name}
// needs a new sign-in" when only a sign-in helps. `force` refreshes an
// OAuth token even when it is not due.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> connection_credential(
    const db::DbClient& db, const BotConnection& connection, bool force, CredentialOptions options = {});

// The connection's `auth`: absent "bearer", else the text as stored (a
// non-text counts as none of the known kinds).
[[nodiscard]] std::string connection_auth(const BotConnection& connection);

// The connection's name, or "connection" when it has none.
[[nodiscard]] std::string connection_name_of(const BotConnection& connection);

}  // namespace kavro::bot_mcp
