#pragma once
// How long a request waits on a database that answers nothing. Past a few
// seconds without its answer the database's health is asked; a database
// that answers that neither (stopped, hung), or says it cannot serve (an
// error status: the front's engine gives no answer), ends the wait at once,
// as a refused connection does, instead of holding the caller for the
// request's own limit. One that answers its health is working on the
// request, which keeps its own limit: a long query, an export, a
// heartbeat's statement.

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/lib_error.hpp"
#include "http/http_client.hpp"

namespace kavro::db {

// Waiting this long for an answer is no sign of anything: most statements
// take milliseconds, and a loaded machine stretches them to seconds.
inline constexpr std::chrono::seconds kAnswerWatchAfter{3};
// The health answer costs the database a read (and, while a call of it has
// been running for seconds, a short write), so seconds without it mean the
// database does not answer at all. A machine loaded many times over its
// cores (a load of 100 on 15) left a working front's loop unanswered past
// 5 s while it applied a schema; the front itself gives its engine 5 s.
inline constexpr std::chrono::seconds kHealthAnswerLimit{10};
inline constexpr std::string_view kDatabaseUnanswered = "the database answers nothing, not even its health check";

struct AnswerWatch {
  std::chrono::milliseconds after = kAnswerWatchAfter;
  std::chrono::milliseconds health_limit = kHealthAnswerLimit;
};

// Whether the database at `origin` answers its health check within the
// watch's limit with a status below 500 (a 5xx says it cannot serve).
[[nodiscard]] boost::asio::awaitable<bool> database_answers(http::HttpClient& http, const http::HttpOrigin& origin,
                                                            const AnswerWatch& watch = {});

// Completes only when the database has stopped answering: asks its health
// every `watch.after` and returns once a check got no answer. Meant to be
// raced against the wait it watches, which a database that answers ends
// first.
[[nodiscard]] boost::asio::awaitable<void> until_database_silent(http::HttpClient& http, const http::HttpOrigin& origin,
                                                                 AnswerWatch watch = {});

// Sends `request` to the database at its origin and reads the whole answer
// (HttpClient::send), unless the database stops answering meanwhile: then
// the request is abandoned with kTimeout and kDatabaseUnanswered. Its
// outcome is then unknown, as after any request sent and left unanswered.
// `request` must outlive the await.
[[nodiscard]] boost::asio::awaitable<std::expected<http::ClientResponse, http::HttpError>> send_to_database(
    http::HttpClient& http, const http::ClientRequest& request, AnswerWatch watch = {});

// The failure of a wait the database stopped answering: a LibError of the
// kTimeout kind with kDatabaseUnanswered.
[[nodiscard]] error::LibError database_unanswered_error();

// Whether a request failed because the database stopped answering
// (send_to_database's abandonment, as transport failures carry it).
[[nodiscard]] bool is_database_unanswered(const error::LibError& error);

}  // namespace kavro::db
