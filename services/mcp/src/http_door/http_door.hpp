#pragma once
// The door of the service's web-app APIs (/api/web, /api/bots, /api/files,
// /api/git, /api/ai): the bearer gate that attaches the caller's signed-in
// session to each request, the admission of that caller to the module the
// request names, the module's system connection for handlers that act as the
// system, and the JSON refusal those APIs answer with.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "http/header_map.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "oauth/authorization_state.hpp"
#include "oauth/known_user.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"

namespace kavro::http_door {

inline constexpr std::string_view kMissingBearer = "missing bearer token";
inline constexpr std::string_view kInvalidBearer = "invalid bearer token";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
inline constexpr std::string_view kCheckUnavailable = "the sign-in cannot be checked now; try again shortly";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kBadPath = "bad_path";

// What the door works with: the authorization server's state (it opens the
// bearer tokens) and the admission inputs (registry client, settings, stage).
struct DoorState {
  std::shared_ptr<const oauth::AuthorizationState> auth;
  oauth::KnownUserInputs admission;
};

// A refusal of a web or bots API request.
struct WebRefusal {
  std::string message;
  std::string code;
  std::uint16_t status = 400;

  // `status`, application/json, {"ok":false,"error":message,"code":code} in that order.
  [[nodiscard]] http::Response response() const;
};

// Whether a failure's text says a disk is full: the database front's
// refusal, or a file system's ENOSPC.
[[nodiscard]] bool names_full_disk(std::string_view message);

// The web APIs' JSON error body with its status; a 500 whose message names a
// full disk is 507 (Insufficient Storage).
[[nodiscard]] http::Response api_error_response(int status, std::string_view code, std::string_view message);

// Whether a gate lets the API's guide (GET on the API root) through unchecked.
enum class GuideExemption : std::uint8_t { kNone, kGetRoot };

// The bearer gate: 401 kMissingBearer for no usable "Bearer <token>" value
// (absent, a byte outside visible ASCII but tab, not "Bearer " exactly,
// an empty token), 401 kInvalidBearer for a token the authorization server
// refuses, 503 kCheckUnavailable (code kUnavailable) when it cannot tell
// (the database is out of reach); otherwise the caller's UserSession goes
// on the request (replacing one set before) and the route runs.
[[nodiscard]] http::Layer require_bearer_caller(std::shared_ptr<const oauth::AuthorizationState> auth,
                                                GuideExemption exemption = GuideExemption::kNone);

// The session the gate attached; the HTTP server's 500 "Missing request
// extension" when the route was mounted without the gate.
[[nodiscard]] std::expected<sealing::UserSession, http::Response> gate_session(const http::Request& request);

// Admits the caller to the module the `kavro-module` header names (else the
// session's own): the RequestSession the handler ends, or the authorization
// server's refusal, passed on unchanged. `companion` travels with the
// admission (oauth::ensure_known_user).
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> authenticate_door_request(
    const DoorState& state, const sealing::UserSession& user, const http::HeaderMap& headers,
    const request::CompanionReads* companion = nullptr);

// The module's system connection (the process-wide cache), or the display
// text of the connection error.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, std::string>> open_door_session(
    const DoorState& state, const request::RequestSession& module);

}  // namespace kavro::http_door
