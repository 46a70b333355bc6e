/*
 * Checks the bearer token of a web API request before its route runs, and builds the JSON refusals
 * sent back. The layer from require_bearer_caller answers 401 or 503 itself, or puts the caller's
 * UserSession on the request and calls the route, which reads it back through gate_session. A
 * handler passes that session to authenticate_door_request, and the RequestSession it gets to
 * open_door_session.
 */
#include "http_door/http_door.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "db/connection.hpp"
#include "db/full_disk.hpp"
#include "json/writer.hpp"
#include "oauth/user_sessions.hpp"
#include "text/utf8.hpp"

namespace kavro::http_door {
namespace {

constexpr std::string_view kBearerScheme = "Bearer ";

// Visible ASCII and horizontal tab only.
bool door_header_bytes(std::string_view value) {
  // Bytes from 0x7f up refuse the whole value, so a single non-ASCII letter in a token counts as
  // no usable bearer.
  for (const unsigned char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  return true;
}

bool usable_bearer(const http::Request& request) {
  const auto values = request.headers().get_all("authorization");
  if (values.empty()) return false;
  const std::string_view value = values.front();
  // The scheme is matched with its case and its space: "bearer abc" and a bare "Bearer" both count
  // as missing.
  if (!door_header_bytes(value) || value.size() < kBearerScheme.size() || !value.starts_with(kBearerScheme)) {
    return false;
  }
  // The trimmed text is only tested for being empty, so "Bearer" followed by blanks is a missing
  // token, not an invalid one.
  return !text::trim_unicode(value.substr(kBearerScheme.size())).empty();
}

bool guide_request(const http::Request& request) {
  return request.method() == "GET" && (request.path() == "/" || request.original_path() == "/api/web");
}

// The layer's work, with what it needs as parameters: `next` is the router's
// own handler and outlives the request.
boost::asio::awaitable<http::Response> bearer_gate(std::shared_ptr<const oauth::AuthorizationState> auth,
                                                   GuideExemption exemption, http::Request& request,
                                                   const http::Handler& next) {
  // An exempt request goes on without a session, even when it carries a good token, so its route
  // must not depend on gate_session.
  if (exemption == GuideExemption::kGetRoot && guide_request(request)) {
    auto answer = co_await next(request);
    co_return answer;
  }
  if (!usable_bearer(request)) {
    co_return WebRefusal{std::string(kMissingBearer), std::string(kUnauthenticated), 401}.response();
  }
  auto resolving = oauth::user_session_from_request(*auth, request.headers());
  auto user = co_await std::move(resolving);
  // A check the database could not complete is no refusal: the token may
  // well stand, and a client told 401 ends the sign-in it holds.
  if (!user && http::is_server_error(user.error())) {
    co_return WebRefusal{std::string(kCheckUnavailable), std::string(kUnavailable), 503}.response();
  }
  // Takes what the server-error test above let through; asked first, it would turn an outage into
  // a 401.
  if (!user) co_return WebRefusal{std::string(kInvalidBearer), std::string(kUnauthenticated), 401}.response();
  request.extensions().insert(std::move(*user));
  auto answer = co_await next(request);
  co_return answer;
}

}  // namespace

// The second test looks for the platform's own ENOSPC text anywhere in the message, so an error
// wrapped in other words still matches.
bool names_full_disk(std::string_view message) {
  return db::full_disk_refusal(message).has_value() || message.find(std::strerror(ENOSPC)) != std::string_view::npos;
}

http::Response api_error_response(int status, std::string_view code, std::string_view message) {
  // A failure for want of space says so in its status too, whatever the
  // handler took it for: the person is to free space, not report a fault.
  if (status == 500 && names_full_disk(message)) status = 507;
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("ok");
  out.boolean(false);
  out.key("error");
  out.string(message);
  out.key("code");
  out.string(code);
  out.end_object();
  return http::Response::json(status, std::move(body));
}

http::Response WebRefusal::response() const { return api_error_response(status, code, message); }

http::Layer require_bearer_caller(std::shared_ptr<const oauth::AuthorizationState> auth, GuideExemption exemption) {
  // This lambda is no coroutine: it copies `auth` into bearer_gate's frame, which keeps it alive
  // across suspension.
  return [auth = std::move(auth), exemption](http::Request& request, const http::Handler& next) {
    return bearer_gate(auth, exemption, request, next);
  };
}

std::expected<sealing::UserSession, http::Response> gate_session(const http::Request& request) {
  const auto* user = request.extensions().get<sealing::UserSession>();
  if (user == nullptr) return std::unexpected(http::Response::text(500, "Missing request extension"));
  return *user;
}

boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> authenticate_door_request(
    const DoorState& state, const sealing::UserSession& user, const http::HeaderMap& headers,
    const request::CompanionReads* companion) {
  // The references and `companion` are held across the await, so the caller keeps them alive until
  // it completes.
  auto admitting = oauth::ensure_known_user(state.admission, headers, user, false, companion);
  auto admitted = co_await std::move(admitting);
  co_return admitted;
}

boost::asio::awaitable<std::expected<db::DbClient, std::string>> open_door_session(
    const DoorState& state, const request::RequestSession& module) {
  auto opening = db::module_system_connection(state.admission.settings, module.ns, module.database);
  auto client = co_await std::move(opening);
  // Only the text survives here; names_full_disk can still recognise a full disk in it.
  if (!client) co_return std::unexpected(client.error().text());
  co_return std::move(*client);
}

}  // namespace kavro::http_door
