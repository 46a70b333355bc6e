#pragma once
// Client authentication of the token and revocation endpoints: the
// configured first-party client (with its secret, or as a public client on
// a PKCE or refresh grant) and dynamically registered clients, whose sealed
// registration carries the method and the digest of their secret. Every
// secret and digest is compared in constant time.

#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::oauth {

struct ClientCredentials {
  std::optional<std::string_view> client_id;      // the form's client_id
  std::optional<std::string_view> client_secret;  // the form's client_secret
  // The form carries code_verifier or refresh_token: a public client may
  // authenticate with its id alone.
  bool public_grant = false;
};

// The authenticated client id, or nothing (answered 401 "invalid_client").
[[nodiscard]] std::optional<std::string> authenticate_client(const AuthorizationState& state,
                                                             const http::HeaderMap& headers,
                                                             const ClientCredentials& form);

}  // namespace kavro::oauth
