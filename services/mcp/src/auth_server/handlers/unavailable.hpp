#pragma once
// The answer of the token and revocation endpoints when the database or
// the session machinery cannot complete the request now.

#include <string_view>

#include "http/response.hpp"

namespace kavro::auth_server::handlers {

inline constexpr std::string_view kUnavailableText =
    "Authentication service is temporarily unavailable. Please try again.";

// 503 temporarily_unavailable with kUnavailableText and retry-after 5.
[[nodiscard]] http::Response temporarily_unavailable_response();

}  // namespace kavro::auth_server::handlers
