#pragma once
// The two ends of binding a signed-in request to a module: reading the
// `kavro-module` header that names the target, and turning a failed binding
// into the answer the caller sees.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/account_hold.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::oauth {

// The trimmed module key the header names, nothing without a header, or the
// 400 "invalid_module_target" answer for a value that is not visible ASCII
// (tabs allowed) or not a module key.
[[nodiscard]] std::expected<std::optional<std::string>, http::Response> module_target_header(
    const http::HeaderMap& headers);

// Whether a failure's detail is an authentication failure (an expired or
// invalid token, a refused authentication) rather than a fault.
[[nodiscard]] bool is_authentication_failure_detail(std::string_view detail);

// Logs the failure with the subject and answers 401, 403, 404 or 503 with
// "unknown_member" or "module_binding_failed"; a module that is not there
// (404: the module named, and how a module is named) and a full database
// disk (503) are named in its description, and a person the database holds
// away is answered account_held_response.
[[nodiscard]] http::Response module_binding_failure_response(const module::ModuleSubstrateError& error,
                                                             std::string_view subject);

// The error code of a person the database holds away, which a page tells
// from an outage by: she is let in again at a time she is told, and her
// sign-in stands meanwhile.
inline constexpr std::string_view kAccountHeldCode = "account_held";

// 403 {"error": kAccountHeldCode, "error_description": the hold in words
// (db::account_hold_words), "held_until": the front's time, "held_because":
// its reason}.
[[nodiscard]] http::Response account_held_response(const db::AccountHold& hold);

// The hold an answer of account_held_response carries; nothing for any other
// answer.
[[nodiscard]] std::optional<db::AccountHold> account_hold_in(const http::Response& answer);

}  // namespace kavro::oauth
