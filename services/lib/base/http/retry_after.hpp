#pragma once
// Every 503 tells the client when to ask again. A client that reads a 503
// without it may give up on the request, or on the sign-in that made it;
// one handler forgetting the header must not make that happen.

#include <string_view>

#include "http/router.hpp"

namespace kavro::http {

// The seconds a 503 names when its handler named none: the wait the token
// endpoint asks for when the database is out of reach.
inline constexpr std::string_view kDefaultRetryAfter = "5";

// A layer that sets `retry-after` to kDefaultRetryAfter on every 503 of the
// handlers below it that carries none of its own.
[[nodiscard]] Layer retry_after_layer();

}  // namespace kavro::http
