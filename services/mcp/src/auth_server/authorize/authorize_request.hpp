#pragma once
// What every authorize request must satisfy before anyone signs in: the
// request's fields, the fixed order of checks with their plain-text
// refusals, whether the request is the first-party web app's, and the
// browser sign-in cookie scoped to the authorize endpoint.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

struct AuthorizeRequest {
  std::optional<std::string> prompt;
  bool bound_app = false;
  std::optional<std::string> module;
  std::string response_type;
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> state;
  std::optional<std::string> code_challenge;
  std::optional<std::string> code_challenge_method;
  std::optional<std::string> resource;
  std::optional<std::string> scope;
};

// The fields read into the request (the required ones are present).
[[nodiscard]] AuthorizeRequest authorize_request_from(const http::FormFields& fields);

// Nothing when the request passes; otherwise 400 with one of "unsupported
// response_type", "Sign-in requires valid S256 PKCE", "invalid resource",
// "invalid scope", "invalid client_id", "invalid redirect_uri".
[[nodiscard]] std::optional<http::Response> validate_authorize_request(const oauth::AuthorizationState& state,
                                                                       const AuthorizeRequest& request);

// The configured client with S256 PKCE and a callback of the web app.
[[nodiscard]] bool authorize_request_matches(const oauth::AuthorizationState& state, const AuthorizeRequest& request);

// Whether the address's query carries code, state, iss or an error member.
[[nodiscard]] bool has_reserved_response_params(std::string_view redirect_uri);

// What the sign-in cookie is bound to: the client and the callback it was
// made for. It signs in silently only there, so one module's app never
// completes another's sign-in (the root's included) without the person.
[[nodiscard]] std::string browser_cookie_binding(const AuthorizeRequest& request);

// Appends the sign-in cookie (the value set for the browser lifetime, or
// cleared without one); false, adding nothing, when it cannot be written.
// Secure when the issuer or the public origin is https.
[[nodiscard]] bool authorize_cookie_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                                             std::optional<std::string_view> value);

// The sign-in cookie's value from the request's cookie headers, when one
// is there and not empty; nothing when the name appears twice or a cookie
// header holds a byte other than tab and visible ASCII.
[[nodiscard]] std::optional<std::string> read_authorize_cookie(const http::HeaderMap& headers,
                                                               const oauth::AuthorizationState& state);

// The same for another cookie of the /authorize path, by name.
[[nodiscard]] bool authorize_path_cookie_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                                                  std::string_view name, std::optional<std::string_view> value);
[[nodiscard]] std::optional<std::string> read_authorize_path_cookie(const http::HeaderMap& headers,
                                                                    std::string_view name);

}  // namespace kavro::auth_server::authorize
