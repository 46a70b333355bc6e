/*
 * Signs a user in to SurrealDB with an e-mail and password and pairs the resulting token with the
 * record id the database sees under it. Two callbacks go to with_fresh_token: one signs in and
 * wraps the token, the other runs a query under that token. The token travels beside the answer,
 * so the pair returned comes from one and the same attempt.
 */
#include "db/record_signin_identity.hpp"

#include "db/response_decoder.hpp"
#include "db/signin.hpp"
#include "db/transport.hpp"

namespace kavro::db {

using error::LibError;

boost::asio::awaitable<std::expected<Attempt<std::pair<QueryAnswer, TokenPtr>>, LibError>> read_auth_id(
    const DbClient& client, TokenPtr token) {
  static const Variables kNone;
  auto answer = co_await send_query_once(client, token, "RETURN { id: $auth.id };", kNone);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Taken before the answer is moved into the result below.
  const bool unauthorized = answer->status == 401;
  co_return Attempt<std::pair<QueryAnswer, TokenPtr>>{unauthorized, {std::move(*answer), std::move(token)}};
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, LibError>> record_signin_identity(
    const DbClient& client, std::string_view access, std::string_view email, std::string_view password) {
  auto outcome = co_await with_fresh_token<std::pair<QueryAnswer, TokenPtr>>(
      [&]() -> boost::asio::awaitable<std::expected<TokenPtr, LibError>> {
        auto token = co_await record_signin(client, access, email, password);
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return make_token(std::move(*token));
      },
      [&](TokenPtr token) { return read_auth_id(client, std::move(token)); });
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // These are references into outcome, so moving the answer out on the next line leaves the token
  // usable for the final return.
  auto& [answer, token] = outcome->value;
  auto result = take_statement_result(std::move(answer), 0);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto* id = result->is_object() ? result->find("id") : nullptr;
  // A query can succeed and still carry a null id, so a missing or non-text id is an error of its
  // own.
  if (id == nullptr || !id->is_string()) {
    co_return std::unexpected(LibError::db("SurrealDB record signin returned no $auth.id"));
  }
  co_return std::pair{id->as_string(), token->text};
}

}  // namespace kavro::db
