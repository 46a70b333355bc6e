#pragma once
// The token endpoint, POST /token: an authorization code (once, with its
// PKCE verifier) or a refresh token exchanged for a token pair. Every
// answer of the handler carries the no-store headers.

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "http/router.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::handlers {

[[nodiscard]] boost::asio::awaitable<http::Response> token_endpoint(const oauth::AuthorizationState& state,
                                                                    const http::HeaderMap& headers,
                                                                    const http::FormFields& form);

// Mounts POST /token.
void add_token_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state);

}  // namespace kavro::auth_server::handlers
