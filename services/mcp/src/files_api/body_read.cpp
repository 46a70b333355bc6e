/*
 * Answers a request for one file's text by keeping a single try apart from the loop that repeats
 * it. read_file_body admits the request and gives retry_body_read a closure that runs
 * body_attempt; a filled `final` ends the loop, an empty one leads to a pause and another try.
 * Handler and closure share the session variable, which the closure replaces once it is uncertain,
 * so settling comes after the loop and takes the session used last.
 */
#include "files_api/body_read.hpp"

#include <array>
#include <utility>

#include "crypto/sha256.hpp"
#include "http/form_fields.hpp"
#include "http_door/http_door.hpp"
#include "json/writer.hpp"
#include "repo/granted_read.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::files_api {
namespace {

std::string body_reply(std::string_view path, std::string_view text) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("ok");
  out.boolean(true);
  out.key("path");
  out.string(path);
  out.key("body");
  out.string(text);
  out.key("size");
  out.u64(text.size());
  out.key("sha256");
  out.string(crypto::sha256_hex(text));
  out.end_object();
  return body;
}

// Leaves `final` empty only for a read failure whose text marks it as passing. A failed limit
// lookup ends the request at once.
boost::asio::awaitable<BodyAttempt> body_attempt(const request::RequestSession& session, const std::string& path) {
  auto limit = co_await text_edit_limit(session);
  if (!limit) co_return BodyAttempt{Outcome(std::unexpected(std::move(limit.error()))), {}};
  auto bytes = co_await repo::read_granted_file(session, path, *limit);
  if (bytes) {
    // The outer result tells a failed read, the inner optional a file that is not there.
    if (!bytes->has_value())
      co_return BodyAttempt{Outcome(std::unexpected(api_error(404, kNotFound, "file not found"))), {}};
    if (!text::is_valid_utf8(**bytes)) {
      co_return BodyAttempt{Outcome(std::unexpected(api_error(415, kUnsupportedMedia, "file is not UTF-8 text"))), {}};
    }
    co_return BodyAttempt{Outcome(no_store_json(200, body_reply(path, **bytes))), {}};
  }
  auto text = bytes.error().text();
  // The text is tested before the kind, so an authorization check that failed on a passing
  // conflict is tried again instead of being answered with 403.
  if (is_transient_read_failure(text)) co_return BodyAttempt{std::nullopt, std::move(text)};
  const auto kind = bytes.error().kind();
  if (kind == repo::RepoCommitError::Kind::kUnauthorizedRead ||
      kind == repo::RepoCommitError::Kind::kAuthorizationCheckFailed) {
    co_return BodyAttempt{Outcome(std::unexpected(api_error(403, kForbidden, "file read not permitted"))), {}};
  }
  co_return BodyAttempt{Outcome(std::unexpected(repo_error_response(bytes.error()))), {}};
}

}  // namespace

bool is_transient_read_failure(std::string_view text) {
  const auto has = [text](std::string_view marker) { return text.find(marker) != std::string_view::npos; };
  // Two of the cases need both fragments: `Transaction conflict` without `can be retried` is
  // final.
  return (has("by_ns_key") && has("already contains")) || has("Resource busy") ||
         (has("Transaction conflict") && has("can be retried"));
}

boost::asio::awaitable<Outcome> retry_body_read(session::AdmissionClock& clock,
                                                const std::function<boost::asio::awaitable<BodyAttempt>()>& attempt) {
  const auto start = clock.now();
  for (;;) {
    auto tried = co_await attempt();
    if (tried.final) co_return std::move(*tried.final);
    const auto elapsed = clock.now() - start;
    // Tested after a try, so at least one runs, and a final outcome that arrives past the budget
    // still counts.
    if (elapsed >= kBodyReadRetryBudget) co_return std::unexpected(api_error(500, kIoError, "file read is busy"));
    // With 29.9 s gone, 100 ms are left, and the pause shrinks from 200 ms to that.
    const auto left = std::chrono::duration_cast<async::Clock::duration>(kBodyReadRetryBudget) - elapsed;
    co_await clock.pause(std::min<async::Clock::duration>(kBodyReadRetryPause, left));
  }
}

boost::asio::awaitable<http::Response> read_file_body(const http_door::DoorState& state, session::AdmissionClock& clock,
                                                      http::Request& request) {
  auto admitted = co_await admit_path_query(state, request);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(admitted->session);
  const std::string path = std::move(admitted->path);
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  const http::HeaderMap headers = request.headers();
  // A failed statement (a conflict in the grant check) leaves its session
  // unsure of itself, and that session refuses every later statement; a
  // read writes nothing, so the next attempt runs on a fresh session.
  const std::function<boost::asio::awaitable<BodyAttempt>()> attempt = [&]() -> boost::asio::awaitable<BodyAttempt> {
    if (session.is_uncertain()) {
      // A refusal on re-entry is final and ends the loop.
      auto entering = enter_files_door(state, *user, headers);
      auto fresh = co_await std::move(entering);
      if (!fresh) co_return BodyAttempt{Outcome(std::move(fresh.error())), {}};
      session = std::move(*fresh);
    }
    auto trying = body_attempt(session, path);
    co_return co_await std::move(trying);
  };
  auto outcome = co_await retry_body_read(clock, attempt);
  // Still unsure after the last attempt: a read left nothing to settle.
  if (session.is_uncertain()) co_return outcome ? std::move(*outcome) : outcome.error().response();
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

}  // namespace kavro::files_api
