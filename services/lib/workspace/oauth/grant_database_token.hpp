#pragma once
// The database token a grant hands out (the token answer's surrealdb_token)
// is a credential of the account at the database itself, beside the grant's
// sealed tokens, and the database only knows the key generation it was first
// used under. Its row there (token_generation, keyed by the token's id) also
// names the grant, so ending the grant (a revocation, a reused refresh token)
// makes the token's generation stale and the database refuses it on its next
// statement, over HTTP and on an open socket alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "oauth/authorization_state.hpp"
#include "oauth/token_issue.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

// What names a database token in the database: its `jti` claim, and its
// `exp` claim (unix seconds).
struct DatabaseTokenId {
  std::string jti;
  std::int64_t expires_at = 0;
  bool operator==(const DatabaseTokenId&) const = default;
};

// The id of a database token (a JWT: header, claims and signature in
// URL-safe base64, the claims a JSON object with a text `jti` and a whole
// `exp`); nothing for any other text. The signature is the database's to
// judge.
[[nodiscard]] std::optional<DatabaseTokenId> database_token_id(std::string_view token);

// Names the session's grant on the row of its database token, in `database`
// (the database the token signs in to), writing the row when the token was
// never used; a grant already revoked leaves the token stale at once.
// LibError::Db "database token is not a token of this grant" for a session
// without a grant, a token or a user subject, or a token that is not a JWT;
// "database token was not bound to its grant" for a write that changed no
// row.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> bind_database_token(
    const db::DbClient& database, const sealing::UserSession& session);

// Makes every database token bound to the grant (by its revocation hash,
// grant_revocation_hash) stale in `database`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> retire_grant_database_tokens(
    const db::DbClient& database, std::string_view grant_hash);

// The token answer of the session's grant (issue_token_pair; a new grant
// when the session has none), its database token bound to the grant. A
// database token that could not be bound is left out of the answer, with a
// warning: no credential is handed out that a revocation could not end.
[[nodiscard]] boost::asio::awaitable<TokenResponse> issue_grant_tokens(const AuthorizationState& state,
                                                                       sealing::UserSession session,
                                                                       std::string client_id);

}  // namespace kavro::oauth
