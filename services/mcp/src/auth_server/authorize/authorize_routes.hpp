#pragma once
// GET and POST /authorize, and POST /authorize/sign-out.

#include <memory>

#include "http/router.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

void add_authorize_routes(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state);

}  // namespace kavro::auth_server::authorize
