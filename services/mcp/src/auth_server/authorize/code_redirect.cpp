#include "auth_server/authorize/code_redirect.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "oauth/code_table.hpp"
#include "oauth/engine_client.hpp"
#include "oauth/random_token.hpp"
#include "oauth/resource.hpp"
#include "sealing/registered_client.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace {

constexpr std::string_view kAuthorizeTooLarge = "Authorization request too large";

bool is_loopback_host(const url::Url& u) {
  if (!u.host) return false;
  const auto& host = u.host->text;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::optional<std::string> caller_module_of(const oauth::AuthorizationState& state, std::string_view client_id) {
  const auto client = sealing::open_registered_client(state.registration_key, state.issuer, client_id);
  if (!client) return std::nullopt;
  const std::optional<std::string_view> name =
      client->client_name ? std::optional<std::string_view>(*client->client_name) : std::nullopt;
  auto module = oauth::engine_client_module(name);
  if (!module) return std::nullopt;
  return *module;
}

}  // namespace

bool is_web_portal_redirect(const oauth::AuthorizationState& state, const AuthorizeRequest& request) {
  if (request.client_id != state.client_id) return false;
  const auto redirect = url::parse(request.redirect_uri);
  const auto origin = url::parse(state.public_origin);
  if (!redirect || !origin) return false;
  if (redirect->path != "/auth/callback" || redirect->query) return false;
  if (redirect->scheme != origin->scheme) return false;
  if (redirect->scheme == "http" && is_loopback_host(*redirect)) return is_loopback_host(*origin);
  // Hosts are serialised in lower case already; ports compare as numbers.
  return redirect->host && origin->host && redirect->host->text == origin->host->text &&
         redirect->effective_port() == origin->effective_port();
}

std::string code_redirect_location(const AuthorizeRequest& request, std::string_view code, std::string_view issuer) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs{{"code", code}};
  if (request.state && !request.state->empty()) pairs.emplace_back("state", *request.state);
  pairs.emplace_back("iss", issuer);
  std::string location = request.redirect_uri;
  if (location.find('?') == std::string::npos) {
    location.push_back('?');
  } else if (!location.ends_with('&') && !location.ends_with('?')) {
    location.push_back('&');
  }
  location += url::serialize_form_urlencoded(pairs);
  return location;
}

http::Response issue_authorization_code(sealing::UserSession session, const oauth::AuthorizationState& state,
                                        const AuthorizeRequest& request, const std::vector<BrowserGrant>* earlier) {
  const auto address = oauth::mcp_resource_address(state.public_origin);
  std::optional<std::string> cookie;
  std::optional<std::vector<BrowserGrant>> started;
  if (authorize_request_matches(state, request)) {
    const auto now = sealing::unix_now();
    // Every tab of the app that this browser sign-in signs in shares its
    // grant, so a sign-out in any of them ends all of them. A password
    // sign-in starts a grant; the cookie carries it to the silent ones, and
    // the browser's list keeps it for a sign-out after the cookie was
    // rewritten by a sign-in elsewhere.
    if (!session.grant) {
      session.grant = oauth::random_prefixed_token("grant");
      if (earlier != nullptr) {
        started = *earlier;
        started->push_back(
            BrowserGrant{browser_grant_app(browser_cookie_binding(request)), session.module, *session.grant});
      }
    }
    // The cookie keeps the person's own sign-in; its binding keeps it to
    // this callback, where it is admitted (and bound) afresh each time.
    auto signed_in = session;
    signed_in.app_target.reset();
    cookie = sealing::seal_session_token(state.sealing_key, sealing::SealedKind::kBrowser, signed_in, address, address,
                                         now + state.browser_lifetime, browser_cookie_binding(request));
  }
  session.audit_origin =
      is_web_portal_redirect(state, request) ? std::optional<std::string>("web_portal") : std::nullopt;
  session.caller_module = caller_module_of(state, request.client_id);

  auto code = oauth::random_prefixed_token("kavro-code");
  auto response = http::Response::empty(302);
  response.headers.set("location", code_redirect_location(request, code, state.issuer));
  response.headers.set("cache-control", "no-store");
  if (cookie && !authorize_cookie_response(response.headers, state, *cookie)) return http::Response::empty(500);
  if (started && !browser_grants_response(response.headers, state, std::move(*started))) {
    return http::Response::empty(500);
  }
  // A header too long to write would drop the connection with the code
  // already stored; refused before it is.
  if (std::ranges::any_of(response.headers.fields(),
                          [](const auto& field) { return field.second.size() > http::kLongestHeaderField; })) {
    return http::Response::text(400, std::string(kAuthorizeTooLarge));
  }
  const auto empty_to_none = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
  state.codes->insert(code, oauth::AuthorizationCodeGrant{
                                std::move(session), request.client_id, request.redirect_uri, address, address,
                                empty_to_none(request.code_challenge), empty_to_none(request.code_challenge_method),
                                std::chrono::steady_clock::now() + oauth::kAuthorizationCodeLifetime});
  return response;
}

}  // namespace kavro::auth_server::authorize
