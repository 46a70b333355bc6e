#include "app_api/app_live.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app_api/app_guard.hpp"
#include "async/timer.hpp"
#include "codec/cbor_value.hpp"
#include "db/browser_frames.hpp"
#include "db/record_live.hpp"
#include "db/record_live_wire.hpp"
#include "log/logger.hpp"
#include "oauth/known_user.hpp"
#include "oauth/module_binding.hpp"
#include "oauth/session_authority.hpp"
#include "oauth/user_sessions.hpp"
#include "request/request_session.hpp"

namespace kavro::app_api {
namespace {

using Shared = std::shared_ptr<const AppState>;

constexpr std::string_view kBearerEntry = "kavro-bearer.";

bool visible_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the sign-in the channel was opened with still stands: false only
// for one the authorization server now refuses (revoked, signed out,
// disabled, reset), never for a check the database could not answer. When
// the sign-in's own account has become an administrator or stopped being
// one where it was made (at the root, for a person who entered a child),
// the admission that opened the channel is made again, so the module's
// account holds only the rights that follow (admission takes back a right
// the root gave and no longer gives), and the channel ends saying its
// rights changed: the web app opens the next one and reads again what it
// shows (or, when admission now refuses it there, is refused the next).
db::LiveStanding sign_in_standing(const Shared& app, const sealing::UserSession& user, http::HeaderMap headers) {
  db::LiveStanding standing;
  standing.every = kAppLiveStandingEvery;
  standing.nudge = app->auth->ended_grants;
  standing.close_code = kAppLiveSignInEndedCode;
  standing.close_reason = std::string(kAppLiveSignInEndedReason);
  standing.renew_ahead = kAppLiveRenewAhead;
  standing.renewed = {kAppLiveRenewedCode, std::string(kAppLiveRenewedReason)};
  standing.unanswered = {kAppLiveUnansweredCode, std::string(kAppLiveUnansweredReason)};
  standing.changed = {kAppLiveChangedCode, std::string(kAppLiveChangedReason)};
  standing.refused_words = std::string(kAppLiveSignInRefusedWords);
  standing.stands = [app, user, headers = std::move(headers)]() -> boost::asio::awaitable<db::LiveStandingCheck> {
    using enum db::LiveStandingCheck;
    auto checking = oauth::check_session_authority(*app->auth, user);
    const auto checked = co_await std::move(checking);
    if (!checked) co_return http::is_server_error(checked.error()) ? kStands : kEnded;
    if (checked->is_admin == user.is_admin) co_return kStands;
    // The admission made again brings the module's account in line with
    // the new right at once; the web app's next channel is a session of it.
    const oauth::KnownUserInputs inputs{app->db, app->env, app->database, app->root_module};
    auto admitting = oauth::ensure_known_user(inputs, headers, *checked, true);
    auto admitted = co_await std::move(admitting);
    // Asked again at the next check when the database could not answer; a
    // refusal is a right lost too (an administrator of a module above made a
    // member there no longer enters the modules below it).
    if (!admitted) co_return http::is_server_error(admitted.error().status) ? kStands : kChanged;
    if (!request::finish_request_session(std::move(*admitted))) {
      log::warn(kAppLiveLogTarget, kAppLiveUnresolved,
                {{"reason", "the admission made again for the changed right could not be settled"}});
    }
    co_return kChanged;
  };
  return standing;
}

// Every end of a channel logs one line that says why.
void log_unresolved(std::string reason) {
  log::warn(kAppLiveLogTarget, kAppLiveUnresolved, {{"reason", std::move(reason)}});
}

boost::asio::awaitable<void> run_app_live_session(http::WebSocket& socket,
                                                  std::shared_ptr<request::RequestSession> session,
                                                  db::LiveStanding standing) {
  if (session->is_uncertain()) {
    log_unresolved("its admission was left uncertain before the channel opened");
    co_return;
  }
  db::WebSocketFrameSource source(socket);
  db::WebSocketFrameSink sink(socket);
  db::LiveEnding ending;
  auto relaying = db::run_bound_live(session->client, source, sink, std::move(standing), &ending);
  std::expected<db::LiveEnd, error::LibError> relayed = std::unexpected(db::unsettled_error());
  try {
    relayed = co_await std::move(relaying);
  } catch (...) {
    // Cancelled (the server stopping while a request waited on the
    // database): what was in flight has no known outcome.
    session->uncertain->exchange(true);
    log_unresolved(ending.why);
    throw;
  }
  if (!relayed) {
    session->uncertain->exchange(true);
    log_unresolved(ending.why);
    co_return;
  }
  if (!request::finish_request_session(std::move(*session))) {
    log_unresolved(ending.why + "; its module use could not be settled");
    co_return;
  }
  // A web app that left calls waiting gave up on them: worth an operator's
  // eye, where an end with nothing waiting is the everyday one.
  if (ending.left_waiting > 0) {
    log::info(kAppLiveLogTarget, kAppLiveEnded, {{"reason", ending.why}});
  } else {
    log::debug(kAppLiveLogTarget, kAppLiveEnded, {{"reason", ending.why}});
  }
}

// The answer to the first request a channel of an ended sign-in is sent:
// its id with the reason as the error; nothing for a frame with no id.
std::optional<std::string> sign_in_ended_answer(const std::string& frame) {
  auto request = db::decode_cbor_frame(frame);
  if (!request) return std::nullopt;
  const auto* id = db::usable_id(*request);
  if (id == nullptr) return std::nullopt;
  const auto error = db::cbor_map_from_pairs(
      {{"code", codec::CborValue::negative(static_cast<std::uint64_t>(-kAppLiveSignInEndedError - 1))},
       {"message", codec::CborValue::text(std::string(kAppLiveSignInEndedReason))}});
  auto answer = db::encode_cbor_frame(db::cbor_map_from_pairs({{"id", *id}, {"error", error}}));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// A channel opened with a token of this service whose sign-in has ended:
// nothing reaches the database. Its first request is answered with the
// reason, so a client that reads answers rather than close messages (the
// database's SDK, which reconnects on its own and holds its pending calls
// for the next connection) learns it and gives up; then it closes as an open
// channel does when its sign-in ends.
boost::asio::awaitable<void> tell_sign_in_ended(http::WebSocket& socket) {
  using namespace boost::asio::experimental::awaitable_operators;
  db::WebSocketFrameSource source(socket);
  db::WebSocketFrameSink sink(socket);
  auto pulling = source.next();
  auto waiting = std::move(pulling) || async::sleep_for(kAppLiveEndedAnswerWait);
  auto first = co_await std::move(waiting);
  if (first.index() == 0 && std::get<0>(first)) {
    if (auto answer = sign_in_ended_answer(*std::get<0>(first))) {
      auto sending = sink.send(std::move(*answer));
      (void)co_await std::move(sending);
    }
  }
  auto closing = sink.close(kAppLiveSignInEndedCode, kAppLiveSignInEndedReason);
  co_await std::move(closing);
  log::debug(kAppLiveLogTarget, kAppLiveEnded, {{"reason", "its sign-in had ended before it opened"}});
}

// A held person's channel: closed at once, saying until when and why.
boost::asio::awaitable<void> tell_held(http::WebSocket& socket, const std::string& reason) {
  db::WebSocketFrameSink sink(socket);
  auto closing = sink.close(kAppLiveHeldCode, reason);
  co_await std::move(closing);
}

http::Response live_channel_answer(http::UpgradeHandler handler) {
  auto answer = http::Response::websocket(std::move(handler));
  answer.headers.set("sec-websocket-protocol", "cbor");
  answer.websocket_message_max = kAppLiveMessageMax;
  answer.websocket_idle_ping = kAppLiveIdlePing;
  return answer;
}

boost::asio::awaitable<http::Response> open_app_live_channel(Shared app, http::Request& request) {
  if (!request.is_websocket_upgrade()) co_return http::Response::text(400, "expected a websocket upgrade");
  const std::string module(request.param("module").value_or(""));
  auto headers = app_live_headers(request.headers(), module);
  if (!headers) co_return http::Response::empty(401);
  // 401 for a token that is not one of this service's standing tokens for
  // this channel (or has expired), 503 when it could not be checked.
  auto opened = oauth::bearer_request_session(*app->auth, *headers);
  if (!opened) co_return http::Response::empty(opened.error());
  auto checking = oauth::check_session_authority(*app->auth, std::move(*opened));
  auto user = co_await std::move(checking);
  if (!user && user.error() == 401) co_return live_channel_answer(tell_sign_in_ended);
  if (!user) co_return http::Response::empty(user.error());
  const oauth::KnownUserInputs inputs{app->db, app->env, app->database, app->root_module};
  auto admitting = oauth::ensure_known_user(inputs, *headers, *user, true);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    if (auto held = oauth::account_hold_in(admitted.error())) {
      co_return live_channel_answer(
          [reason = app_live_held_reason(*held)](http::WebSocket& socket) { return tell_held(socket, reason); });
    }
    co_return std::move(admitted.error());
  }
  auto session = std::make_shared<request::RequestSession>(std::move(*admitted));
  co_return live_channel_answer([session, standing = sign_in_standing(app, *user, *headers)](http::WebSocket& socket) {
    return run_app_live_session(socket, session, standing);
  });
}

}  // namespace

std::string app_live_held_reason(const db::AccountHold& hold) {
  // A close frame carries at most 123 bytes of reason.
  constexpr std::size_t kMaxReason = 123;
  std::string reason = std::string(kAppLiveHeldReasonHead) + hold.until;
  if (!hold.because.empty()) reason += ", because " + hold.because;
  if (reason.size() <= kMaxReason) return reason;
  std::size_t cut = kMaxReason;
  // Never inside a character: a continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

std::optional<http::HeaderMap> app_live_headers(const http::HeaderMap& request, std::string_view module) {
  if (!is_module_argument(module)) return std::nullopt;
  bool cbor = false;
  std::optional<std::string> token;
  for (const auto value : request.get_all("sec-websocket-protocol")) {
    if (!visible_value(value)) return std::nullopt;
    std::size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      const auto entry = trim_blanks(value.substr(start, comma - start));
      start = comma + 1;
      if (entry == "cbor") {
        cbor = true;
      } else if (entry.starts_with(kBearerEntry)) {
        if (entry.size() == kBearerEntry.size() || token) return std::nullopt;
        token = std::string(entry.substr(kBearerEntry.size()));
      }
    }
  }
  if (!cbor) return std::nullopt;
  http::HeaderMap headers = request;
  if (token) {
    if (request.contains("authorization")) return std::nullopt;
    const std::string bearer = "Bearer " + *token;
    if (!header_value_ok(bearer)) return std::nullopt;
    headers.set("authorization", bearer);
  } else if (!request.contains("authorization")) {
    return std::nullopt;
  }
  if (!header_value_ok(module)) return std::nullopt;
  if (const auto named = request.get("kavro-module"); named && *named != module) return std::nullopt;
  headers.set("kavro-module", module);
  return headers;
}

void add_app_live_route(http::Router& router, const AppState& app) {
  auto shared = std::make_shared<const AppState>(app);
  router.get("/api/app/{module}/rpc", [shared](http::Request& r) { return open_app_live_channel(shared, r); });
}

}  // namespace kavro::app_api
