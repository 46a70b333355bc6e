/*
 * Decides which token a connection sends. connection_credential reads the stored secret and
 * returns it as it is for a bearer connection; for an OAuth one it parses the secret as a JSON
 * record and lets choose_connection_token pick between using the token and refreshing it. A
 * refresh runs under the credential's lock: read again, decide again, refresh, store, and only
 * then return the new token.
 */
#include "bot_mcp/credential.hpp"

#include <utility>

#include <fmt/format.h>

#include "bot_mcp/error_text.hpp"
#include "bot_mcp/oauth_sign_in.hpp"
#include "bot_mcp/secrets.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::bot_mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRefreshKey = "oauth_refresh";
// A kind no connection has: its credential is never handed out.
constexpr std::string_view kUnknownAuth = "\x01";

using Credential = std::expected<std::optional<std::string>, std::string>;

// Tests only that the text reads as JSON, not that it is an object; connection_credential answers
// an unreadable record with the needs-sign-in text.
std::optional<json::Value> parse_record(const std::string& stored) {
  auto parsed = json::read(stored);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// The function-local static is built once, on first use, and every caller gets the same table;
// separate tables would not exclude each other.
async::KeyedLock& oauth_refresh_lock() {
  static async::KeyedLock lock;
  return lock;
}

// Null counts as absent and gives "bearer". A value such as 5 gives the unknown marker, which
// matches neither kind that connection_credential accepts.
std::string connection_auth(const BotConnection& connection) {
  const auto* auth = connection.find("auth");
  if (auth == nullptr || auth->is_null()) return "bearer";
  return auth->is_string() ? auth->as_string() : std::string(kUnknownAuth);
}

std::string connection_name_of(const BotConnection& connection) {
  const auto* name = connection.find("name");
  return name != nullptr && name->is_string() ? name->as_string() : std::string("connection");
}

// db and connection are references used after suspension points, so the caller must keep both
// alive until the awaitable completes.
asio::awaitable<Credential> connection_credential(const db::DbClient& db, const BotConnection& connection, bool force,
                                                  CredentialOptions options) {
  if (!connection.is_object()) co_return std::optional<std::string>();
  const auto* key = connection.find("credential_key");
  if (key == nullptr || !key->is_string()) co_return std::optional<std::string>();
  const auto auth = connection_auth(connection);
  // A stored token record must never travel as a bearer token, so a kind
  // this service does not know gets nothing.
  if (auth != "bearer" && auth != "oauth") co_return std::optional<std::string>();
  const auto name = connection_name_of(connection);
  // Two layers: the outer one fails when the read fails, the inner one is empty when nothing is
  // stored, which is a plain "no credential" and not an error.
  auto stored = co_await read_mcp_secret(db, key->as_string());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<std::string>();
  if (auth == "bearer") co_return std::move(*stored);

  const auto now = [&options] { return options.now ? options.now() : now_unix_seconds(); };
  auto record = parse_record(**stored);
  if (!record) co_return std::unexpected(needs_sign_in_text(name));
  auto choice = choose_connection_token(name, *record, force, now());
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  // A usable token returns here without touching the lock, so ordinary calls do not wait for a
  // refresh in progress.
  if (auto* use = std::get_if<UseToken>(&*choice)) co_return std::optional<std::string>(std::move(use->access_token));

  // One refresh at a time per stored credential (its database and key):
  // a slow authorization server holds back only its own connection.
  std::string lock_key =
      fmt::format("{}\n{}\n{}\n{}\n{}", kRefreshKey, db.endpoint, db.ns, db.database, key->as_string());
  // Endpoint, namespace and database are part of the key, so equal credential keys in two
  // databases do not block each other, while connections sharing one stored credential do.
  auto locking = oauth_refresh_lock().lock(std::move(lock_key));
  // The guard lives until the coroutine returns, so it covers the write as well; released earlier,
  // a waiter could read the old record and refresh from it.
  auto guard = co_await std::move(locking);
  // The wait may have been long: the secret can have been replaced or removed meanwhile, so the
  // record, the clock and the choice are all taken anew.
  stored = co_await read_mcp_secret(db, key->as_string());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<std::string>();
  record = parse_record(**stored);
  if (!record) co_return std::unexpected(needs_sign_in_text(name));
  choice = choose_connection_token(name, *record, force, now());
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  if (auto* use = std::get_if<UseToken>(&*choice)) co_return std::optional<std::string>(std::move(use->access_token));
  if (!options.refresh) {
    options.refresh = [outbound = options.outbound](const db::DbClient& d, const BotConnection& c,
                                                    const json::Value& r) {
      return refresh_connection_token(d, c, r, outbound);
    };
  }
  auto refreshing = options.refresh(db, connection, *record);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto args = json::Value::object(
      {{"name", json::Value::string(name), {}}, {"secret", json::Value::string(json::write_compact(*refreshed)), {}}});
  db::QueryBindings store(db, "RETURN fn::bot_mcp_store_refreshed($args);");
  store.bind("args", args);
  // The record is written before the token is handed out; if the write fails, the caller gets the
  // error and not a token whose record was never saved.
  auto written = co_await db::query_statement(std::move(store));
  if (!written) co_return std::unexpected(written.error().text());
  auto access = stored_access_token(*refreshed);
  if (!access) co_return std::unexpected(needs_sign_in_text(name));
  co_return std::optional<std::string>(std::move(*access));
}

}  // namespace kavro::bot_mcp
