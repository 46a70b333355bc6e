/*
 * Holds the rules an authorize request must meet, and reads and writes the cookies of the
 * /authorize path. Form fields become an AuthorizeRequest, validate_authorize_request stops at the
 * first check that fails, and authorize_request_matches then answers the narrower question of
 * whether the sign-in cookie may be tried. The login cookie and the browser's grants list go
 * through the same two cookie functions, so both get the same scope, byte checks and treatment of
 * duplicates. Keys, origins and lifetimes come from the AuthorizationState passed in; nothing is
 * kept between calls.
 */
#include "auth_server/authorize/authorize_request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "oauth/first_party_redirect.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/resource.hpp"
#include "sealing/registered_client.hpp"
#include "text/trailing_slashes.hpp"
#include "tool_kit/optional_view.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace {

http::Response refuse(std::string_view text) { return http::Response::text(400, std::string(text)); }

using tool_kit::optional_view;

// An S256 challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, at 6
// bits a character 42.7, so 43 characters. A 44th character, such as a closing "=", is refused.
bool valid_challenge(const std::optional<std::string>& challenge) {
  return challenge && challenge->size() == 43 && std::ranges::all_of(*challenge, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Judges the callback as that of an unbound app with no credential modules, whatever the request
// says. authorize_request_matches gives the same function the request's own bound_app and the
// configured modules, so the two answers need not agree.
bool app_redirect_allowed(const oauth::AuthorizationState& state, std::string_view redirect_uri) {
  return oauth::is_first_party_redirect(url::parse(redirect_uri), state.app_origin, false, {},
                                        state.module_app_origin_pattern);
}

// Sets client_known in both outcomes, which lets the caller tell a client_id that does not open
// from a callback missing in its registration. The callback must equal a registered one exactly;
// one more trailing slash makes it a different address.
bool has_registered_redirect(const oauth::AuthorizationState& state, const AuthorizeRequest& request,
                             bool& client_known) {
  const auto client = sealing::open_registered_client(state.registration_key, state.issuer, request.client_id);
  client_known = client.has_value();
  return client && std::ranges::find(client->redirect_uris, request.redirect_uri) != client->redirect_uris.end();
}

}  // namespace

AuthorizeRequest authorize_request_from(const http::FormFields& f) {
  AuthorizeRequest r;
  r.prompt = f.take("prompt");
  r.bound_app = f.flag("bound_app");
  r.module = f.take("module");
  r.response_type = f.take("response_type").value_or("");
  r.client_id = f.take("client_id").value_or("");
  r.redirect_uri = f.take("redirect_uri").value_or("");
  r.state = f.take("state");
  r.code_challenge = f.take("code_challenge");
  r.code_challenge_method = f.take("code_challenge_method");
  r.resource = f.take("resource");
  r.scope = f.take("scope");
  return r;
}

std::optional<http::Response> validate_authorize_request(const oauth::AuthorizationState& state,
                                                         const AuthorizeRequest& request) {
  if (request.response_type != "code") return refuse("unsupported response_type");
  const bool configured = request.client_id == state.client_id;
  // The configured client may leave PKCE out, but only as a whole: one challenge field alone, or
  // bound_app, brings the full check back. An exempt request still gets no silent sign-in, as
  // authorize_request_matches insists on S256.
  const bool pkce_exempt =
      configured && !request.code_challenge && !request.code_challenge_method && !request.bound_app;
  // An absent method compares unequal to "S256", so it fails here without a test of its own.
  if (!pkce_exempt && (request.code_challenge_method != "S256" || !valid_challenge(request.code_challenge))) {
    return refuse("Sign-in requires valid S256 PKCE");
  }
  if (!oauth::mcp_resource_url(state.public_origin, optional_view(request.resource))) return refuse("invalid resource");
  if (!oauth::check_requested_scope(state.public_origin, optional_view(request.scope))) return refuse("invalid scope");
  if (configured) {
    if (!app_redirect_allowed(state, request.redirect_uri)) return refuse("invalid redirect_uri");
  } else {
    bool client_known = false;
    const bool registered = has_registered_redirect(state, request, client_known);
    if (!client_known) return refuse("invalid client_id");
    if (!registered) return refuse("invalid redirect_uri");
  }
  // Only http(s) addresses pass here, so no script, data or file address
  // ever reaches a page as a link.
  if (!oauth::redirect_host_allowed(request.redirect_uri, state.redirect_allowed_hosts)) {
    return refuse("invalid redirect_uri");
  }
  // The rule holds for the configured client and for registered ones: a callback with its own code
  // or state would leave the app with two values of one name.
  if (has_reserved_response_params(request.redirect_uri)) return refuse("invalid redirect_uri");
  return std::nullopt;
}

// The challenge is tested just for being there; its length and alphabet are left to
// validate_authorize_request, which authorize_page runs earlier.
bool authorize_request_matches(const oauth::AuthorizationState& state, const AuthorizeRequest& request) {
  if (request.client_id != state.client_id) return false;
  if (request.code_challenge_method != "S256") return false;
  if (!request.code_challenge || request.code_challenge->empty()) return false;
  if (!state.app_origin) return false;
  return oauth::is_first_party_redirect(url::parse(request.redirect_uri), state.app_origin, request.bound_app,
                                        state.app_credential_modules, state.module_app_origin_pattern);
}

bool has_reserved_response_params(std::string_view redirect_uri) {
  const auto parsed = url::parse(redirect_uri);
  // An address that does not parse also gives false, so this result alone does not vouch for it;
  // the callback and host checks run before it.
  if (!parsed || !parsed->query) return false;
  constexpr std::array<std::string_view, 6> kReserved{"code",     "state", "iss", "error", "error_description",
                                                      "error_uri"};
  // Names are compared after form decoding, so "c%6Fde" is found as "code".
  for (const auto& [name, value] : url::parse_form_urlencoded(*parsed->query)) {
    if (std::ranges::find(kReserved, name) != kReserved.end()) return true;
  }
  return false;
}

// The same string is used to open the login cookie and, as a digest, to name the app in the grants
// list. Changing its form would cut off cookies that browsers already hold.
std::string browser_cookie_binding(const AuthorizeRequest& request) {
  return request.client_id + " " + request.redirect_uri;
}

bool authorize_cookie_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                               std::optional<std::string_view> value) {
  return authorize_path_cookie_response(headers, state, oauth::login_cookie_name(state.issuer), value);
}

std::optional<std::string> read_authorize_cookie(const http::HeaderMap& headers,
                                                 const oauth::AuthorizationState& state) {
  return read_authorize_path_cookie(headers, oauth::login_cookie_name(state.issuer));
}

// The whole cookie is built and checked before the headers are touched, so a false result leaves
// them as they were.
bool authorize_path_cookie_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                                    std::string_view name, std::optional<std::string_view> value) {
  const bool secure = state.issuer.starts_with("https://") || state.public_origin.starts_with("https://");
  const auto issuer = url::parse(state.issuer);
  if (!issuer) return false;
  // With an issuer path of "/auth/" the cookie's path becomes "/auth/authorize", which a browser
  // also applies to "/auth/authorize/sign-out".
  const auto base = text::without_trailing_slashes(issuer->path);
  // Without a value, Max-Age=0 makes the browser drop the cookie. That works only if name and path
  // equal those it was set with, which is why setting and clearing share this format. SameSite=Lax
  // still sends the cookie when another site's link or redirect opens GET /authorize.
  const auto cookie =
      fmt::format("{}={}; Path={}/authorize; HttpOnly; SameSite=Lax; Max-Age={}{}", name, value.value_or(""), base,
                  value ? state.browser_lifetime : 0, secure ? "; Secure" : "");
  // A line break inside the value would end the header and begin another. The cast matters where
  // char is signed: bytes from 0x80 up would be negative and count as control bytes.
  const bool clean = std::ranges::none_of(cookie, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
  if (!clean) return false;
  headers.add("set-cookie", cookie);
  return true;
}

// Walks through all cookie headers before answering, because a second cookie of the name may stand
// in a later one.
std::optional<std::string> read_authorize_path_cookie(const http::HeaderMap& headers, std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::optional<std::string_view> found;
  for (const auto header : headers.get_all("cookie")) {
    const bool visible = std::ranges::all_of(header, [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) return std::nullopt;
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      auto piece = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
      // The first "=" separates name and value, so "n=x=y" gives the value "x=y". Names must match
      // exactly, and a blank before the "=" belongs to the name.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
      // Two cookies of the name leave no way to tell which one the browser
      // meant (one may be planted by a sibling host): neither is used.
      if (found) return std::nullopt;
      found = piece.substr(eq + 1);
    }
  }
  // Emptiness is tested after the loop, so an empty cookie still counts as a duplicate: "n=; n=x"
  // gives nothing, not "x".
  if (!found || found->empty()) return std::nullopt;
  return std::string(*found);
}

}  // namespace kavro::auth_server::authorize
