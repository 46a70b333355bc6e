#pragma once
// The OAuth road of outbound connections: a sign-in begun (the connection
// saved with auth "oauth", the authorization server discovered, a client
// registered unless one is given, an authorization URL with PKCE), kept in
// one process-wide table of pending sign-ins until the pasted redirect URL
// finishes it (the code exchanged, the token record stored); and the
// refresh of a stored token record. Only administrators of the module may
// begin or finish, checked before anything is contacted. Tokens, codes and
// client secrets travel only to https endpoints (or loopback with the
// allowances), through the checked outbound client.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot_mcp/connections.hpp"
#include "bot_mcp/remote_session.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "oauth_client/oauth_client.hpp"
#include "request/request_session.hpp"
#include "tool_kit/bot_mcp_args.hpp"

namespace kavro::bot_mcp {

inline constexpr std::string_view kAdministratorRequired = "administrator required";
inline constexpr std::string_view kNotStarted = "oauth has not been started for this connection";

// "<module>:<name trimmed, lower-cased>:<url trimmed>".
[[nodiscard]] std::string pending_oauth_key(std::string_view module, std::string_view name, std::string_view url);

// The requests of a connection's OAuth steps: the outbound client with the
// connection's allowance, and endpoints that receive secrets held to https
// (plain http only for loopback with allow_private).
[[nodiscard]] std::expected<oauth_client::Transport, std::string> oauth_transport(bool allow_private,
                                                                                  const OutboundOptions& options);

// The begin: the saved connection with "authorization_url" set in it (an
// object), else the function's value unchanged; or the failure text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> bot_mcp_oauth_begin_body(
    tool_kit::BotMcpOAuthBeginArgs args, const request::RequestSession& session, OutboundOptions options = {});

// The finish: fn::bot_mcp_store_secret's value, or the failure text. A
// failure before the store puts the sign-in back for another paste.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> finish_connection_oauth(
    std::string name, std::string callback_url, const request::RequestSession& session);

// A stored record's refresh: a new record {client_id, token, received_at}
// or the error text ("mcp connection {name} needs a new sign-in" when only
// a sign-in helps).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> refresh_connection_token(
    const db::DbClient& db, const BotConnection& connection, const json::Value& stored, OutboundOptions options = {});

// Pending sign-ins in the table (tests).
[[nodiscard]] std::size_t pending_oauth_sign_ins_count();

}  // namespace kavro::bot_mcp
