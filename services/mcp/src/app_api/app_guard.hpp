#pragma once
// The guard every /api/app/{module} handler runs first: the request is tied
// to the module its path names (the `kavro-module` header may only repeat
// it), its signed-in user is found and admitted to that module as a known
// user. A refusal is the answer the handler gives: a bare status, but for a
// person the database holds away, who is told so (oauth::account_held_response).
// The admitted session belongs to the handler, which ends it before
// answering.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_api/app_state.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"

namespace kavro::app_api {

// 400 for a path value that is not a module id or not a header value; 403
// for a repeated `kavro-module` header or one that differs from the path;
// 401 without a signed-in session; the known-user step's status otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> app_module_guard(
    const AppState& app, http::HeaderMap headers, std::string_view module);

// The same, with the signed-in user the session was admitted for (its audit
// origin and caller module are the audit row's).
struct AdmittedAppCaller {
  request::RequestSession session;
  sealing::UserSession user;
};
[[nodiscard]] boost::asio::awaitable<std::expected<AdmittedAppCaller, http::Response>> admit_app_module_request(
    const AppState& app, http::HeaderMap headers, std::string_view module);

// The guard's answer to a refused admission (the known-user step's): its
// status alone, unless it tells a person she is held away or that the
// module named is not there (404), which it says as it is.
[[nodiscard]] http::Response app_admission_refusal(const http::Response& refused);

// The target's registry row {name, key, parent, incarnation, updated_at,
// created_at}, read on the service's client: only while it is enabled and
// of the session's incarnation (404 otherwise, 503 when the read fails).
// `created_at` rides along for the rename; the info answer drops it.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, int>> read_app_module_row(
    const AppState& app, const request::RequestSession& session);

// 0 for an enabled administrator of the target without a pending password
// reset, asked through the caller's session; 403 for anyone else, 503 when
// the question fails.
[[nodiscard]] boost::asio::awaitable<int> administrator_check(const request::RequestSession& session);

// Ends the session; 503 when that fails, else `status`.
[[nodiscard]] int finish_with(request::RequestSession session, int status);

// Whether `text` passes the module argument check (trimmed, 1 to 64 bytes,
// [a-z0-9] first, then [a-z0-9_-]).
[[nodiscard]] bool is_module_argument(std::string_view text);

}  // namespace kavro::app_api
