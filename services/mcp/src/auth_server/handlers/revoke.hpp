#pragma once
// The revocation endpoint, POST /revoke: a client retires one of its
// refresh tokens. A token with nothing to revoke gets the same answer as a
// revoked one; access tokens are not recorded and cannot be retired.

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "http/router.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::handlers {

// Every answer carries the no-store headers.
[[nodiscard]] boost::asio::awaitable<http::Response> revoke_endpoint(const oauth::AuthorizationState& state,
                                                                     const http::HeaderMap& headers,
                                                                     const http::FormFields& form);

// Mounts POST /revoke.
void add_revoke_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state);

}  // namespace kavro::auth_server::handlers
