/*
 * Races a request to the database against a watcher that keeps asking for its health, so the wait
 * lasts only while the database still answers. The side that finishes first decides the result and
 * the other is cancelled. An abandoned request is known later by its error kind and its fixed text
 * together.
 */
#include "db/answer_watch.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"

namespace kavro::db {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> database_answers(http::HttpClient& http, const http::HttpOrigin& origin,
                                       const AnswerWatch& watch) {
  http::ClientRequest health;
  health.origin = origin;
  health.target = origin.base_path + "/health";
  health.timeout = watch.health_limit;
  auto answer = co_await http.send(health);
  // A 404 counts as an answer; a 503 or a failed send does not.
  co_return answer.has_value() && answer->status < 500;
}

asio::awaitable<void> until_database_silent(http::HttpClient& http, const http::HttpOrigin& origin, AnswerWatch watch) {
  for (;;) {
    // Sleeping first means a request answered within watch.after costs no health check. With the
    // defaults, a silent database is given up after about 3 + 10 = 13 s.
    co_await async::sleep_for(watch.after);
    auto asking = database_answers(http, origin, watch);
    if (!co_await std::move(asking)) co_return;
  }
}

asio::awaitable<std::expected<http::ClientResponse, http::HttpError>> send_to_database(
    http::HttpClient& http, const http::ClientRequest& request, AnswerWatch watch) {
  auto sending = http.send(request);
  auto watching = until_database_silent(http, request.origin, watch);
  auto first = std::move(sending) || std::move(watching);
  auto outcome = co_await std::move(first);
  // Index 0 is the request itself, whether it brought a response or a transport error; both go to
  // the caller unchanged.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(http::HttpError{http::HttpErrc::kTimeout, std::string(kDatabaseUnanswered)});
}

error::LibError database_unanswered_error() {
  return error::LibError(http::HttpError{http::HttpErrc::kTimeout, std::string(kDatabaseUnanswered)});
}

bool is_database_unanswered(const error::LibError& error) {
  const auto* http = error.http();
  return http != nullptr && http->kind == http::HttpErrc::kTimeout && http->message.ends_with(kDatabaseUnanswered);
}

}  // namespace kavro::db
