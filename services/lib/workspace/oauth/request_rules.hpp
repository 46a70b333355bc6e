#pragma once
// Rules the OAuth endpoints apply to what a client sends: the requested
// scope, the PKCE verifier, the hosts a redirect may go to, the browser
// sign-in cookie's name, and the challenge that sends a client without a
// usable token to the metadata.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace kavro::oauth {

// Absent or blank is fine; otherwise the white-space separated items must
// include the MCP resource address and be only it or "offline_access".
[[nodiscard]] bool check_requested_scope(std::string_view public_origin, std::optional<std::string_view> scope);

// No challenge: only without a verifier. With one: a verifier of 43 to 128
// unreserved characters, the method exactly "S256", and base64url(SHA-256 of
// the verifier) equal to the challenge (compared in constant time).
[[nodiscard]] bool verify_pkce_s256(const std::optional<std::string>& challenge,
                                    const std::optional<std::string>& method, std::optional<std::string_view> verifier);

// Leading "[" and trailing "]" removed, ASCII letters lower-cased.
[[nodiscard]] std::string normalize_redirect_host(std::string_view host);

// https: any host unless an allow-list is configured (then the host must be
// on it); http: only localhost (and names under it), loopback and private
// addresses; nothing else.
// Never an address holding a control character (C0 or DEL) or a fragment.
[[nodiscard]] bool redirect_host_allowed(std::string_view address,
                                         const std::optional<std::set<std::string>>& allowed_hosts);

// "kavro-login-" and the hexadecimal SHA-256 of the issuer.
[[nodiscard]] std::string login_cookie_name(std::string_view issuer);

// 401, empty body, www-authenticate naming the protected-resource metadata
// of `path` and the MCP resource address as scope.
[[nodiscard]] http::Response bearer_challenge_response(std::string_view public_origin, std::string_view path);

}  // namespace kavro::oauth
