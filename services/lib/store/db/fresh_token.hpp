#pragma once
// Keeping a handle's bearer token fresh: reading and replacing the token
// cell, renewal 60 seconds before expiry, a new sign-in after a refusal, and
// the bounded wait for a token whose nbf lies a little ahead.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/timer.hpp"
#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::db {

// Renew a token this long before it expires.
inline constexpr std::uint64_t kRenewAheadSeconds = 60;
// Pause before the second sign-in after a refused token.
inline constexpr std::chrono::milliseconds kResignPause{250};
// Longest wait for a token's nbf before a request.
inline constexpr std::chrono::seconds kReadinessBound{5};

// A copy of the handle's token. LibError::Db "SurrealDB token lock was poisoned".
[[nodiscard]] std::expected<TokenPtr, error::LibError> current_token(const DbClient& client);

// Replaces the token of a bearer-only handle. LibError::Db "only a
// bearer-only handle takes an admitted replacement", "an admitted bearer is
// empty", or the poisoned-lock text.
[[nodiscard]] std::expected<void, error::LibError> adopt_bearer_token(const DbClient& client, std::string token);

// Root sign-in with the stored credentials; stores and returns the token.
// LibError::Db "a bearer-only handle cannot sign in again", or the sign-in's error.
[[nodiscard]] boost::asio::awaitable<std::expected<TokenPtr, error::LibError>> sign_in_again(const DbClient& client);

// The token to send: renewed when it expires within 60 s (handles with
// credentials only). A failed renewal while the old token is still valid
// is dropped and the old token is used.
[[nodiscard]] boost::asio::awaitable<std::expected<TokenPtr, error::LibError>> bearer_token(const DbClient& client);

// Waits until the token's nbf, at most 5 s from now. LibError::Db
// "credential is not yet valid within the bounded readiness wait" (at once,
// without waiting) or "credential readiness clock is unavailable".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> readiness_wait(const DbClient& client,
                                                                                          const BearerToken& token);

// The outcome of one attempt under a token: a refusal (401) or an answer.
template <class T>
struct Attempt {
  bool unauthorized = false;
  T value;
};

// Signs in, attempts; after a refusal waits 250 ms, signs in again and
// attempts once more, returning that outcome whatever it is.
template <class T, class SignIn, class Try>
[[nodiscard]] boost::asio::awaitable<std::expected<Attempt<T>, error::LibError>> with_fresh_token(SignIn sign_in,
                                                                                                  Try attempt) {
  std::expected<TokenPtr, error::LibError> token = co_await sign_in();
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::expected<Attempt<T>, error::LibError> first = co_await attempt(std::move(*token));
  if (!first || !first->unauthorized) co_return first;
  co_await async::sleep_for(kResignPause);
  token = co_await sign_in();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await attempt(std::move(*token));
}

}  // namespace kavro::db
