#include "oauth/grant_database_token.hpp"

#include "codec/base64.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "log/logger.hpp"
#include "oauth/random_token.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/user_auth_row.hpp"
#include "registry/user_subject.hpp"

namespace kavro::oauth {
namespace {

// The row takes the generation the session was issued under (the sign-in
// checked it against the account's) and this token's expiry: what the
// access noted at the token's first use (the sign-in's own read of
// $auth.id), so only the grant is new. Not `key_epoch ?? $epoch`: an
// UPSERT's SET reads no stored field of its row on this engine. A grant
// revoked meanwhile leaves it stale, so a revocation that wrote its row
// before this ran still ends it.
constexpr std::string_view kBindStatement =
    "UPSERT type::record('token_generation', $jti) SET subject = type::record('user', $user), key_epoch = IF "
    "record::exists(type::record('refresh_revocation', $grant)) { -1 } ELSE { $epoch }, expires_at = "
    "time::from_secs($exp), grant_hash = $grant RETURN VALUE id;";
// The same where the revocation table is not defined yet: no grant has been
// revoked there.
constexpr std::string_view kBindWithoutRevocationsStatement =
    "UPSERT type::record('token_generation', $jti) SET subject = type::record('user', $user), key_epoch = $epoch, "
    "expires_at = time::from_secs($exp), grant_hash = $grant RETURN VALUE id;";
// -1: no account's generation, so the token fails every comparison with its
// account's from now on.
constexpr std::string_view kRetireStatement =
    "UPDATE token_generation SET key_epoch = -1 WHERE grant_hash = $grant RETURN NONE;";

}  // namespace

std::optional<DatabaseTokenId> database_token_id(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto claims_text = codec::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!claims_text) return std::nullopt;
  auto claims = json::read(*claims_text);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto* jti = claims->find("jti");
  const auto* exp = claims->find("exp");
  if (jti == nullptr || !jti->is_string() || jti->as_string().empty() || exp == nullptr) return std::nullopt;
  const auto expires = exp->as_i64();
  if (!expires || *expires <= 0) return std::nullopt;
  return DatabaseTokenId{jti->as_string(), *expires};
}

boost::asio::awaitable<std::expected<void, error::LibError>> bind_database_token(const db::DbClient& database,
                                                                                 const sealing::UserSession& session) {
  const auto id = database_token_id(session.surreal_token);
  const auto user = registry::user_subject_token(session.subject);
  if (!id || !user || !session.grant || session.grant->empty()) {
    co_return std::unexpected(error::LibError::db("database token is not a token of this grant"));
  }
  const auto grant = grant_revocation_hash(*session.grant);
  const auto epoch = static_cast<std::int64_t>(session.key_epoch);
  const auto bind = [&](std::string_view statement) {
    return db::query_statement(db::QueryBindings(database, std::string(statement))
                                   .bind("jti", id->jti)
                                   .bind("user", *user)
                                   .bind("epoch", epoch)
                                   .bind("exp", id->expires_at)
                                   .bind("grant", grant));
  };
  // Named before the co_await: g++ 12 can destroy a class-type temporary of
  // a co_await expression twice.
  auto binding = bind(kBindStatement);
  auto written = co_await std::move(binding);
  if (!written && is_missing_refresh_revocation(written.error())) {
    auto again = bind(kBindWithoutRevocationsStatement);
    written = co_await std::move(again);
  }
  if (!written) co_return std::unexpected(std::move(written.error()));
  // A connection that may not write the row gets an empty answer, not an
  // error: a token left unbound must never pass for a bound one.
  if (!written->is_array() || written->items().empty()) {
    co_return std::unexpected(error::LibError::db("database token was not bound to its grant"));
  }
  co_return std::expected<void, error::LibError>{};
}

boost::asio::awaitable<std::expected<void, error::LibError>> retire_grant_database_tokens(const db::DbClient& database,
                                                                                          std::string_view grant_hash) {
  auto retiring =
      db::query_statement(db::QueryBindings(database, std::string(kRetireStatement)).bind("grant", grant_hash));
  auto retired = co_await std::move(retiring);
  if (!retired) co_return std::unexpected(std::move(retired.error()));
  co_return std::expected<void, error::LibError>{};
}

boost::asio::awaitable<TokenResponse> issue_grant_tokens(const AuthorizationState& state, sealing::UserSession session,
                                                         std::string client_id) {
  if (!session.grant) session.grant = random_prefixed_token("grant");
  TokenResponse out = issue_token_pair(state, session, client_id);
  if (out.surrealdb_token.empty()) co_return out;
  std::string failure;
  auto opening = open_grant_module_session(state, session);
  auto database = co_await std::move(opening);
  if (!database) {
    failure = std::string(to_string(database.error()));
  } else {
    auto binding = bind_database_token(*database, session);
    auto bound = co_await std::move(binding);
    if (!bound) failure = bound.error().text();
  }
  if (!failure.empty()) {
    log::warn(kSessionLogTarget, "OAuth database token was not bound to its grant and is not handed out",
              {{"error", std::move(failure)}, {"subject", session.subject}});
    out.surrealdb_token.clear();
  }
  co_return out;
}

}  // namespace kavro::oauth
