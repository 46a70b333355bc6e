/*
 * Runs the OAuth sign-in of a connection in two separate calls and renews its token later. The
 * begin checks the caller and the address, contacts the authorization server, saves the connection
 * and only then puts the sign-in into a process-wide table under module, name and URL. The finish
 * rebuilds that key from the stored URL, takes the entry out, exchanges the code and stores a
 * token record. The refresh uses no table: it works from the connection and the stored record and
 * hands back a new record. Pending sign-ins live in memory, so a restart of the process loses
 * them.
 */
#include "bot_mcp/oauth_sign_in.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bot_mcp/client_secret.hpp"
#include "bot_mcp/destination.hpp"
#include "bot_mcp/error_text.hpp"
#include "bot_mcp/secrets.hpp"
#include "bot_rows/rows.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"
#include "tool_kit/pack_audience.hpp"

namespace kavro::bot_mcp {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

// The statements are fixed texts; names, URLs and secrets go in as the bindings $args and $name
// and never become part of the query text.
constexpr std::string_view kSaveConnection = "RETURN fn::bot_mcp_save($args);";
constexpr std::string_view kStoreSecret = "RETURN fn::bot_mcp_store_secret($args);";
constexpr std::string_view kConnectionUrl = "RETURN <string>(SELECT VALUE url FROM ONLY bot_mcp WHERE name = $name);";
constexpr std::string_view kSecretNeedsId = "oauth client secret requires a client id";

// The transport stays with the sign-in so that the finish exchanges the code through the same
// client and the same private-address allowance as the begin. The finish itself is given no
// allowance.
struct PendingSignIn {
  oauth_client::SignIn sign_in;
  oauth_client::Transport transport;
};

// Held only for one insert or one take-out, never across a request.
struct PendingTable {
  std::mutex mutex;
  std::map<std::string, PendingSignIn, std::less<>> entries;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
// The mutex guards the entries afterwards.
PendingTable& pending_table() {
  static PendingTable table;
  return table;
}

void put_pending(const std::string& key, PendingSignIn entry) {
  auto& t = pending_table();
  std::lock_guard lock(t.mutex);
  // A second begin for the same key replaces the first, so only the newest authorization URL can
  // be finished.
  t.entries.insert_or_assign(key, std::move(entry));
}

// Find, move and erase happen under one lock, so of two finishes racing for the same key only one
// gets the sign-in; the other sees none.
std::optional<PendingSignIn> take_pending(const std::string& key) {
  auto& t = pending_table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) return std::nullopt;
  PendingSignIn out = std::move(it->second);
  t.entries.erase(it);
  return out;
}

json::Value token_value_of(const njson& v) {
  auto read = json::from_nlohmann(v);
  return read ? std::move(*read) : json::Value();
}

// Outside the coroutines: g++ 12 cannot build initializer lists in one.
json::Value begin_save_args(const tool_kit::BotMcpOAuthBeginArgs& a) {
  auto args = json::Value::object({});
  put_arg(args, "name", json::Value::string(a.name));
  put_arg(args, "url", json::Value::string(a.url));
  put_arg(args, "auth", json::Value::string("oauth"));
  put_connection_core_fields(args, a.bot, a.tools, a.enabled, a.use_rule);
  put_connection_oauth_fields(args, a.allow_private, a.client_id, a.scopes);
  return args;
}

request::Bindings name_binding(const std::string& name) {
  return request::Bindings{{"name", json::Value::string(name)}};
}

json::Value secret_args(const std::string& name, const std::string& secret) {
  std::vector<json::Member> members;
  members.push_back({"name", json::Value::string(name), {}});
  members.push_back({"secret", json::Value::string(secret), {}});
  return json::Value::object(std::move(members));
}

// The refresh reads this shape back: "client_id" when the connection has none of its own, and
// "token" as the token response to renew. Renaming a member here would break records already
// stored.
njson token_record(const std::string& client_id, const njson& token) {
  return njson{{"client_id", client_id}, {"token", token}, {"received_at", now_unix_seconds()}};
}

// No credential is passed on, so the text is only cut after an HTTP status line and freed of query
// strings. The prefix survives because its colon stands before the status.
std::string failed(std::string_view prefix, const oauth_client::OAuthError& error) {
  return sanitize_error_text(std::string(prefix) + error.text());
}

oauth_client::ClientConfig begin_client(const tool_kit::BotMcpOAuthBeginArgs& a, std::string client_name) {
  oauth_client::ClientConfig client;
  client.redirect_uri = a.redirect_uri;
  // An empty list or string counts as not given, here and for the id and secret below, so the
  // client configuration keeps its own default.
  if (a.scopes && !a.scopes->empty()) client.scopes = *a.scopes;
  client.client_name = std::move(client_name);
  if (a.client_id && !a.client_id->empty()) client.client_id = *a.client_id;
  if (a.client_secret && !a.client_secret->empty()) client.client_secret = *a.client_secret;
  return client;
}

// The connection members the refresh reads.
std::string text_or(const json::Value& object, std::string_view key, std::string fallback = {}) {
  const auto* v = object.is_object() ? object.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::move(fallback);
}

oauth_client::ClientConfig refresh_client(const BotConnection& connection, std::string client_id,
                                          std::optional<std::string> secret) {
  oauth_client::ClientConfig client;
  client.client_id = std::move(client_id);
  if (secret && !secret->empty()) client.client_secret = std::move(secret);
  const auto* scopes = connection.find("oauth_scopes");
  if (scopes != nullptr && scopes->is_array()) {
    for (const auto& s : scopes->items()) {
      if (s.is_string()) client.scopes.push_back(s.as_string());
    }
  }
  // The OAuth refresh grant has no redirect parameter, and names under .invalid are reserved never
  // to resolve, so this address leads nowhere.
  client.redirect_uri = "https://kavro.invalid/oauth/callback";
  return client;
}

// Success carries no value. A check that could not be made and a caller who is no administrator
// both come back as an error, with different texts, so callers need only one test.
asio::awaitable<std::expected<void, std::string>> require_administrator(const request::RequestSession& session) {
  auto checking = tool_kit::caller_is_admin_or_system(session);
  auto admin = co_await std::move(checking);
  if (!admin) co_return std::unexpected(std::move(admin.error().text));
  if (!*admin) co_return std::unexpected(std::string(kAdministratorRequired));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Name and URL are normalized here so that begin and finish meet on the same key: module "m1",
// name " Docs " and URL " u " give "m1:docs:u". The URL keeps its case, since paths can be
// case-sensitive.
std::string pending_oauth_key(std::string_view module, std::string_view name, std::string_view url) {
  return std::string(module) + ":" + text::unicode_lower(text::trim_unicode(name)) + ":" +
         std::string(text::trim_unicode(url));
}

std::size_t pending_oauth_sign_ins_count() {
  auto& t = pending_table();
  std::lock_guard lock(t.mutex);
  return t.entries.size();
}

std::expected<oauth_client::Transport, std::string> oauth_transport(bool allow_private,
                                                                    const OutboundOptions& options) {
  auto http = build_outbound_http_client(allow_private, options.lookup);
  if (!http) return std::unexpected(std::move(http.error()));
  oauth_client::Transport transport;
  transport.http = std::move(*http);
  transport.timeout = options.timeout;
  // The flag is captured by value because the transport outlives this call, for instance in the
  // pending table. The check returns a refusal text or nothing, so nothing means that secrets may
  // be sent.
  transport.may_carry_secrets = [allow_private](std::string_view url) {
    return !check_connection_transport(url, allow_private).has_value();
  };
  return transport;
}

// The arguments and options are taken by value and so live in the coroutine's frame across its
// suspensions. The session is only a reference and must outlive the awaited call.
asio::awaitable<std::expected<std::string, std::string>> bot_mcp_oauth_begin_body(
    tool_kit::BotMcpOAuthBeginArgs args, const request::RequestSession& session, OutboundOptions options) {
  auto checking = require_administrator(session);
  if (auto admin = co_await std::move(checking); !admin) co_return std::unexpected(std::move(admin.error()));
  const bool allow_private = args.allow_private.value_or(false);
  if (auto refused = check_connection_address(args.url, allow_private, std::nullopt))
    co_return std::unexpected(std::move(*refused));
  // Tested before any request goes out. An empty id counts as none, just as in begin_client, which
  // would otherwise pass on a secret without the client it belongs to.
  if (args.client_secret && !args.client_secret->empty() && (!args.client_id || args.client_id->empty())) {
    co_return std::unexpected(std::string(kSecretNeedsId));
  }
  auto identity = engine_client_identity(args.module);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto transport = oauth_transport(allow_private, options);
  if (!transport) co_return std::unexpected(std::move(transport.error()));

  auto discovering = oauth_client::discover(*transport, args.url);
  auto metadata = co_await std::move(discovering);
  if (!metadata) co_return std::unexpected(failed("oauth discovery failed: ", metadata.error()));
  auto starting = oauth_client::start_sign_in_with(*transport, std::move(*metadata), begin_client(args, *identity));
  auto sign_in = co_await std::move(starting);
  if (!sign_in) co_return std::unexpected(failed("oauth authorization failed: ", sign_in.error()));

  const bot_rows::ReplyCaller no_reply_caller;
  // Saving comes after discovery and the start of the sign-in, so a server that fails either step
  // leaves the stored connection as it was.
  auto saving = bot_rows::call_bot_row_function(session, kSaveConnection, begin_save_args(args), no_reply_caller);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto storing = store_connection_client_secret(args.client_secret, args.name, session);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  std::string key_url(text::trim_unicode(args.url));
  // The finish looks the URL up in the stored row, so the key must use the URL as saved, which may
  // differ from the one typed. The typed one serves only when the reply has no usable "url".
  if (const auto* url = saved->is_object() ? saved->find("url") : nullptr; url != nullptr && url->is_string()) {
    if (const auto trimmed = text::trim_unicode(url->as_string()); !trimmed.empty()) key_url = std::string(trimmed);
  }
  // Copied out first, because the sign-in is moved into the table before the reply is completed.
  std::string authorization_url = sign_in->authorization_url;
  put_pending(pending_oauth_key(session.ns, args.name, key_url),
              PendingSignIn{std::move(*sign_in), std::move(*transport)});
  if (saved->is_object()) put_arg(*saved, "authorization_url", json::Value::string(std::move(authorization_url)));
  co_return json::write_compact(*saved);
}

asio::awaitable<std::expected<std::string, std::string>> finish_connection_oauth(
    std::string name, std::string callback_url, const request::RequestSession& session) {
  auto checking = require_administrator(session);
  if (auto admin = co_await std::move(checking); !admin) co_return std::unexpected(std::move(admin.error()));
  const auto name_key = text::unicode_lower(text::trim_unicode(name));
  const auto bindings = name_binding(name_key);
  auto reading = request::request_query(session, std::string(kConnectionUrl), bindings);
  auto url = co_await std::move(reading);
  // A failed query, an unknown connection and an empty URL get the same answer as a sign-in that
  // was never begun.
  if (!url || !url->is_string() || url->as_string().empty()) co_return std::unexpected(std::string(kNotStarted));
  const auto key = pending_oauth_key(session.ns, name, url->as_string());
  // The entry is out of the table while the code is exchanged, so a second finish in that time
  // reports kNotStarted. Each failure path before the store has to put it back.
  auto taken = take_pending(key);
  if (!taken) co_return std::unexpected(std::string(kNotStarted));

  // Until the store, a failure puts the sign-in back for a corrected paste.
  auto callback = oauth_client::read_callback(callback_url);
  if (!callback) {
    auto text = failed("oauth callback failed: ", callback.error());
    put_pending(key, std::move(*taken));
    co_return std::unexpected(std::move(text));
  }
  auto exchanging = oauth_client::exchange_code(taken->transport, taken->sign_in, *callback);
  auto token = co_await std::move(exchanging);
  if (!token) {
    auto text = failed("oauth callback failed: ", token.error());
    put_pending(key, std::move(*taken));
    co_return std::unexpected(std::move(text));
  }
  const auto record = token_record(taken->sign_in.client.client_id, *token).dump();
  const bot_rows::ReplyCaller no_reply_caller;
  // From here on the sign-in is not put back: the exchange succeeded, and an OAuth authorization
  // code is good for one use only.
  auto storing = bot_rows::call_bot_row_function(session, kStoreSecret, secret_args(name, record), no_reply_caller);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return json::write_compact(*stored);
}

// Everything that needs no network is checked first. `connection` and `stored` are references, and
// `url` points into the connection, so both must stay alive until the coroutine ends.
asio::awaitable<std::expected<json::Value, std::string>> refresh_connection_token(const db::DbClient& db,
                                                                                  const BotConnection& connection,
                                                                                  const json::Value& stored,
                                                                                  OutboundOptions options) {
  const auto name = text_or(connection, "name", "connection");
  const auto* url = connection.find("url");
  if (url == nullptr || !url->is_string()) co_return std::unexpected(fmt::format("mcp connection {} has no url", name));
  const bool allow_private = connection_allows_private(connection);
  if (auto refused = check_connection_address(url->as_string(), allow_private, name))
    co_return std::unexpected(std::move(*refused));
  auto client_id = text_or(connection, "oauth_client_id");
  // The connection's own id wins. Otherwise the record supplies the id its sign-in used, which is
  // where the id of a client registered during the begin is found.
  if (client_id.empty()) client_id = text_or(stored, "client_id");
  if (client_id.empty() || !stored_refresh_token(stored)) co_return std::unexpected(needs_sign_in_text(name));
  const auto* token = stored.find("token");
  const njson stored_token = token != nullptr ? json::to_nlohmann(*token) : njson();
  if (!oauth_client::is_token_response(stored_token)) co_return std::unexpected(needs_sign_in_text(name));
  auto transport = oauth_transport(allow_private, options);
  if (!transport) co_return std::unexpected(std::move(transport.error()));

  auto discovering = oauth_client::discover(*transport, url->as_string());
  auto metadata = co_await std::move(discovering);
  if (!metadata) {
    // A failed discovery says nothing about the refresh token, so it is reported as kOther and
    // does not ask the user for a new sign-in.
    co_return std::unexpected(refresh_error_text(name, OAuthFailure::kOther, metadata.error().text()));
  }
  auto reading = read_mcp_secret(db, text_or(connection, "credential_key") + "_secret");
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  // client_id is copied, not moved, since the new record below needs it again.
  const auto client = refresh_client(connection, client_id, *secret);
  auto refreshing = oauth_client::refresh_token(*transport, *metadata, client, stored_token);
  auto renewed = co_await std::move(refreshing);
  if (!renewed) {
    // Only these two kinds lead to the sign-in text; every other kind keeps its cleaned message.
    const auto kind = renewed.error().kind;
    const auto failure = kind == oauth_client::ErrorKind::kRefreshTokenRejected ? OAuthFailure::kRefreshRejected
                         : kind == oauth_client::ErrorKind::kAuthorizationRequired
                             ? OAuthFailure::kAuthorizationRequired
                             : OAuthFailure::kOther;
    co_return std::unexpected(refresh_error_text(name, failure, renewed.error().text()));
  }
  // The record is returned, not stored; saving it is left to the caller.
  co_return token_value_of(token_record(client_id, *renewed));
}

}  // namespace kavro::bot_mcp
