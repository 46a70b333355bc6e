/*
 * Passes one connection's client secret to a database function as its $args object, and reports a
 * failure as the text that call returned.
 */
#include "bot_mcp/client_secret.hpp"

#include <utility>
#include <vector>

#include "bot_rows/rows.hpp"

namespace kavro::bot_mcp {
namespace {

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
json::Value client_secret_args(std::string name, std::string client_secret) {
  std::vector<json::Member> members;
  members.push_back({"name", json::Value::string(std::move(name)), {}});
  members.push_back({"client_secret", json::Value::string(std::move(client_secret)), {}});
  return json::Value::object(std::move(members));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> store_connection_client_secret(
    std::optional<std::string> client_secret, std::string name, const request::RequestSession& session) {
  // An absent secret succeeds without a database call; an empty one goes on, because it has a
  // meaning of its own.
  if (!client_secret) co_return std::expected<void, std::string>{};
  // A named local, so that it lives in the coroutine frame until the awaited call has finished.
  const bot_rows::ReplyCaller no_reply_caller;
  auto storing = bot_rows::call_bot_row_function(
      session, kStoreClientSecret, client_secret_args(std::move(name), std::move(*client_secret)), no_reply_caller);
  // An awaitable is move-only and can be awaited once, hence the move.
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace kavro::bot_mcp
