#pragma once
// Where a connection's secrets live and what a stored OAuth record leads to.
// Secrets sit in the module's secret store (module_env, group 'mcp'): the
// bearer token or the OAuth token record (compact JSON) under the
// connection's credential_key, a pre-registered client secret under that
// key followed by "_secret". Nothing here caches a secret.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::bot_mcp {

// A token is refreshed once fewer than this many seconds of its lifetime remain.
inline constexpr std::uint64_t kRefreshMarginSeconds = 30;

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t now_unix_seconds();

// Whether the record's token should be refreshed at `now`: only when its
// `token.expires_in` is a non-negative integer, and then when `received_at`
// is not one, or now + 30 >= received_at + expires_in (sums saturating).
[[nodiscard]] bool token_refresh_due(const json::Value& record, std::uint64_t now);

struct UseToken {
  std::string access_token;
};
struct RefreshToken {};
// Use the stored access token, refresh it, or the needs-sign-in text.
using TokenChoice = std::variant<UseToken, RefreshToken>;

// `force` when the current token was already refused by the server.
[[nodiscard]] std::expected<TokenChoice, std::string> choose_connection_token(std::string_view connection_name,
                                                                              const json::Value& record, bool force,
                                                                              std::uint64_t now = now_unix_seconds());

// `token.access_token` when a text (also empty).
[[nodiscard]] std::optional<std::string> stored_access_token(const json::Value& record);
// `token.refresh_token` when a non-empty text.
[[nodiscard]] std::optional<std::string> stored_refresh_token(const json::Value& record);

// "kavro-engine:" and the trimmed module id; "module must be a valid module
// identifier" when the id fails the module argument check.
[[nodiscard]] std::expected<std::string, std::string> engine_client_identity(std::string_view module_id);

// The value stored under `name` in group 'mcp': a text, nothing when there
// is none (or it is not a text), or the database's error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_mcp_secret(
    const db::DbClient& db, std::string name);

// Every secret text of the connection, for redaction: the stored values
// and, inside an OAuth record, its access and refresh tokens; empty texts
// dropped. Empty without a credential_key (nothing read); nothing when the
// read failed.
[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<std::string>>> read_connection_secrets(
    const db::DbClient& db, const json::Value& connection);

// The collection step of read_connection_secrets, depth-first.
void collect_secret_texts(const json::Value& value, std::vector<std::string>& out);

}  // namespace kavro::bot_mcp
