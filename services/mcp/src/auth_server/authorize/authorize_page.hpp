#pragma once
// GET /authorize: the sign-in page, or for the first-party web app with a
// valid browser sign-in cookie, the code redirect without a page.

#include <boost/asio/awaitable.hpp>

#include "auth_server/authorize/authorize_request.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

[[nodiscard]] boost::asio::awaitable<http::Response> authorize_page(const oauth::AuthorizationState& state,
                                                                    const http::HeaderMap& headers,
                                                                    AuthorizeRequest request);

}  // namespace kavro::auth_server::authorize
