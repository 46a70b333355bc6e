/*
 * Reads, replaces and renews the token that a handle shares with its copies. Requests take their
 * token from bearer_token, which signs in again when expiry is near, while readiness_wait holds
 * back a token that is not valid yet. Reads share the cell's lock and replacements take it
 * exclusively; neither holds it across a co_await. The coroutines borrow the client by reference,
 * so it must outlive them.
 */
#include "db/fresh_token.hpp"

#include <mutex>
#include <shared_mutex>

#include "db/signin.hpp"

namespace kavro::db {
namespace {

using error::LibError;

LibError poisoned() { return LibError::db("SurrealDB token lock was poisoned"); }

// The client is const, yet this changes the cell it points to, so every copy of the handle sees
// the new token.
std::expected<void, LibError> store(const DbClient& client, TokenPtr token) {
  std::unique_lock lock(client.token->mutex);
  if (client.token->poisoned) return std::unexpected(poisoned());
  client.token->token = std::move(token);  // a pointer swap: cannot fail half-way
  return {};
}

}  // namespace

std::expected<TokenPtr, LibError> current_token(const DbClient& client) {
  std::shared_lock lock(client.token->mutex);
  if (client.token->poisoned) return std::unexpected(poisoned());
  return client.token->token;
}

std::expected<void, LibError> adopt_bearer_token(const DbClient& client, std::string token) {
  if (!client.bearer_only()) {
    return std::unexpected(LibError::db("only a bearer-only handle takes an admitted replacement"));
  }
  if (token.empty()) return std::unexpected(LibError::db("an admitted bearer is empty"));
  return store(client, make_token(std::move(token)));
}

boost::asio::awaitable<std::expected<TokenPtr, LibError>> sign_in_again(const DbClient& client) {
  if (client.bearer_only()) co_return std::unexpected(LibError::db("a bearer-only handle cannot sign in again"));
  auto text = co_await root_signin(client.endpoint, client.http, *client.credentials);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto token = make_token(std::move(*text));
  // The pointer is copied into the cell, because the caller gets this same token back below.
  auto stored = store(client, token);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return token;
}

boost::asio::awaitable<std::expected<TokenPtr, LibError>> bearer_token(const DbClient& client) {
  auto token = current_token(client);
  if (!token) co_return token;
  if (client.bearer_only()) co_return token;
  // With 45 seconds left a handle with credentials renews here; with 10 minutes left it returns
  // the token it read.
  if (!token_expires_within((*token)->claims, kRenewAheadSeconds, whole_seconds(client.now()))) co_return token;
  auto renewed = co_await sign_in_again(client);
  if (renewed) co_return renewed;
  // Still valid: keep using it.
  if (!token_expires_within((*token)->claims, 0, whole_seconds(client.now()))) co_return token;
  // The old token has run out too, so the caller gets the sign-in's error.
  co_return std::unexpected(std::move(renewed.error()));
}

boost::asio::awaitable<std::expected<void, LibError>> readiness_wait(const DbClient& client, const BearerToken& token) {
  if (!token.claims.nbf) co_return std::expected<void, LibError>{};
  // The bound runs on the steady clock, so adjusting the system clock during the wait cannot
  // stretch it.
  const auto deadline = std::chrono::steady_clock::now() + kReadinessBound;
  const double nbf = static_cast<double>(*token.claims.nbf);
  while (true) {
    const auto reading = client.now();
    if (!reading) co_return std::unexpected(LibError::db("credential readiness clock is unavailable"));
    const double now = *reading;
    if (nbf <= now) co_return std::expected<void, LibError>{};
    const auto wait = std::chrono::duration<double>(nbf - now);
    const auto left =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    // A token due in 3 seconds is waited for, while one due in 8 exceeds the 5 second bound and
    // fails before any sleep.
    if (wait > left) {
      co_return std::unexpected(LibError::db("credential is not yet valid within the bounded readiness wait"));
    }
    // The loop reads the clock again after the sleep, since the handle's clock need not advance in
    // step with the timer.
    co_await async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
}

}  // namespace kavro::db
