#pragma once
// GET /api/web: the fixed description of the HTTP surface for ordinary
// applications (how to sign in, the routes, the rules a client must know).
// It depends on nothing of the caller, the module or the database.

#include <string_view>

#include "http/response.hpp"

namespace kavro::web_api {

// The guide's compact JSON text, members in byte order of their names; the
// same bytes for every request.
[[nodiscard]] std::string_view web_api_guide();

// 200 application/json with web_api_guide().
[[nodiscard]] http::Response web_api_guide_response();

}  // namespace kavro::web_api
