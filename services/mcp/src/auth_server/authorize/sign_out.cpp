/*
 * Answers a browser's sign-out at once and retires its grants beside that answer. The two halves
 * read the same form and cookies and split the grants cookie between them: `sign_out_response`
 * writes back the entries of other apps, `end_signed_out_grant` ends the entries of this one.
 * Neither half waits for the other. Retiring goes through `end_grants`, which takes the form's
 * token first, then the login cookie's grant, then the earlier ones, and a failure at one of them
 * is logged without stopping the rest.
 */
#include "auth_server/authorize/sign_out.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth_server/authorize/authorize_request.hpp"
#include "auth_server/authorize/browser_grants.hpp"
#include "auth_server/handlers/revoke.hpp"
#include "config/module_app_origin.hpp"
#include "log/logger.hpp"
#include "oauth/first_party_redirect.hpp"
#include "oauth/header_value.hpp"
#include "oauth/module_chain.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/resource.hpp"
#include "oauth/user_auth_row.hpp"
#include "sealing/session_token.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace {

// The browser's own sign-in at this app: the login cookie the sign-out
// clears, when it was made for this client and callback. Every tab it
// signed in shares its grant, tabs that are elsewhere at this moment too.
std::optional<sealing::UserSession> browser_sign_in(const oauth::AuthorizationState& state,
                                                    const http::HeaderMap& headers, const http::FormFields& form) {
  const auto cookie = read_authorize_cookie(headers, state);
  if (!cookie) return std::nullopt;
  AuthorizeRequest app;
  app.client_id = std::string(form.get("client_id").value_or(std::string_view()));
  app.redirect_uri = std::string(form.get("redirect_uri").value_or(std::string_view()));
  // The binding is derived from the form's client and callback together, so it has to be built
  // from the same two fields as in `signed_out_app`; otherwise the cookie and the grants list
  // would be matched against different apps.
  const auto binding = browser_cookie_binding(app);
  const auto resource = oauth::mcp_resource_address(state.public_origin);
  auto opened = sealing::open_refresh_credential(state.sealing_key, *cookie, sealing::SealedKind::kBrowser, resource,
                                                 resource, binding);
  // A session without a grant is treated like no cookie, so `end_grants` can rely on
  // `signed_in->grant` holding a value.
  if (!opened || !opened->session.grant) return std::nullopt;
  return std::move(opened->session);
}

// The app the form names, as the browser's grants list names it.
std::string signed_out_app(const http::FormFields& form) {
  AuthorizeRequest app;
  app.client_id = std::string(form.get("client_id").value_or(std::string_view()));
  app.redirect_uri = std::string(form.get("redirect_uri").value_or(std::string_view()));
  return browser_grant_app(browser_cookie_binding(app));
}

// Opens the module's database session for the grant, then records the revocation through it.
// Errors of both steps land in `ended`, so one log line covers them and the caller carries on with
// its next grant.
boost::asio::awaitable<void> end_grant(const oauth::AuthorizationState& state, const sealing::UserSession& grant,
                                       std::string_view which) {
  auto opening = oauth::open_grant_module_session(state, grant);
  auto database = co_await std::move(opening);
  std::expected<void, oauth::RefreshRotationError> ended;
  if (database) {
    auto retiring = oauth::record_grant_revocation(state, *database, grant);
    ended = co_await std::move(retiring);
  } else {
    ended = std::unexpected(database.error());
  }
  if (!ended) {
    log::warn(oauth::kSessionLogTarget, fmt::format("sign-out did not end the grant of {}", which),
              {{"error", std::string(oauth::to_string(ended.error()))}});
  }
}

// Takes its arguments by value because it runs detached and outlives the call that spawned it; the
// shared pointer keeps the state alive for the references handed to each awaited step.
boost::asio::awaitable<void> end_grants(std::shared_ptr<const oauth::AuthorizationState> state, http::HeaderMap headers,
                                        std::optional<http::FormFields> revocation,
                                        std::optional<sealing::UserSession> signed_in,
                                        std::vector<BrowserGrant> earlier) {
  if (revocation) {
    auto revoking = handlers::revoke_endpoint(*state, headers, *revocation);
    const auto revoked = co_await std::move(revoking);
    // The revocation endpoint also answers 200 for a token with nothing to revoke, so a warning
    // here means a refusal or a fault.
    if (revoked.status != 200) {
      log::warn(oauth::kSessionLogTarget, "sign-out did not end the grant of its token",
                {{"status", std::to_string(revoked.status)}});
    }
  }
  if (signed_in) co_await end_grant(*state, *signed_in, "the browser's sign-in");
  for (const auto& entry : earlier) {
    // The cookie's own grant may be listed too and was handled just above: with G1 signed in and
    // G1, G2 listed, the loop ends G2 alone.
    if (signed_in && signed_in->grant == entry.grant) continue;
    sealing::UserSession grant;
    grant.module = entry.module;
    grant.grant = entry.grant;
    co_await end_grant(*state, grant, "an earlier sign-in of the browser");
  }
}

}  // namespace

std::optional<std::string> signed_out_destination(const oauth::AuthorizationState& state, std::string_view client_id,
                                                  std::string_view redirect_uri) {
  if (client_id != state.client_id) return std::nullopt;
  if (!oauth::is_first_party_redirect(url::parse(redirect_uri), state.app_origin, false, {},
                                      state.module_app_origin_pattern)) {
    return std::nullopt;
  }
  if (!oauth::redirect_host_allowed(redirect_uri, state.redirect_allowed_hosts)) return std::nullopt;
  constexpr std::string_view kCallback = "auth/callback";
  // This test also keeps the subtraction below from wrapping. A callback ending in
  // `/shop/auth/callback` loses its last 13 characters and ends in `/shop/`.
  if (!redirect_uri.ends_with(kCallback)) return std::nullopt;
  return std::string(redirect_uri.substr(0, redirect_uri.size() - kCallback.size()));
}

bool sign_out_origin_allowed(const oauth::AuthorizationState& state, const http::HeaderMap& headers) {
  const auto origins = headers.get_all("origin");
  if (origins.empty()) {
    const auto site = headers.get("sec-fetch-site");
    // A client that sends neither header passes, as do the values `same-origin`, `same-site` and
    // `none`.
    return !site || *site != "cross-site";
  }
  // Several Origin headers are refused even if each would match, so the value checked below is the
  // sole one.
  if (origins.size() != 1) return false;
  const auto origin = origins.front();
  if (!oauth::is_visible_header_value(origin)) return false;
  for (const auto& own :
       {oauth::parse_http_origin(state.issuer), oauth::parse_http_origin(state.public_origin), state.app_origin}) {
    if (own && origin == *own) return true;
  }
  return state.module_app_origin_pattern && config::is_some_module_app_origin(*state.module_app_origin_pattern, origin);
}

http::Response sign_out_response(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                 const http::FormFields& form) {
  const auto destination = signed_out_destination(state, form.get("client_id").value_or(std::string_view()),
                                                  form.get("redirect_uri").value_or(std::string_view()));
  if (!destination) return http::Response::text(400, "invalid redirect_uri");
  http::Response response;
  // 303 makes the browser follow with a GET, so the form is not posted again to the destination.
  response.status = 303;
  response.headers.set("location", *destination);
  response.headers.set("cache-control", "no-store");
  // Passing no value clears the login cookie. On failure a fresh 500 is returned in place of the
  // half-built redirect, so the browser is not sent on as if signed out.
  if (!authorize_cookie_response(response.headers, state, std::nullopt)) return http::Response::empty(500);
  // The browser keeps the grants of its other apps' sign-ins, for their
  // own sign-outs.
  auto kept = read_browser_grants(state, headers);
  const auto app = signed_out_app(form);
  std::erase_if(kept, [&](const BrowserGrant& g) { return g.app == app; });
  if (!browser_grants_response(response.headers, state, std::move(kept))) return http::Response::empty(500);
  return response;
}

void end_signed_out_grant(const boost::asio::any_io_executor& executor,
                          std::shared_ptr<const oauth::AuthorizationState> state, const http::HeaderMap& headers,
                          const http::FormFields& form) {
  // Everything is read from the request here, before the spawn, since `headers` and `form` are
  // borrowed for this call.
  auto signed_in = browser_sign_in(*state, headers, form);
  auto earlier = read_browser_grants(*state, headers);
  const auto app = signed_out_app(form);
  // The reverse of the filter in `sign_out_response`: of entries for apps A, A and B, both A
  // entries stay here to be ended and B stays in the cookie.
  std::erase_if(earlier, [&](const BrowserGrant& g) { return g.app != app; });
  std::optional<http::FormFields> revocation;
  // The revocation form is built anew with two fields, so the sign-out form's other fields do not
  // reach the revocation endpoint.
  if (form.supplied("token")) {
    revocation.emplace();
    revocation->values.emplace("token", *form.take("token"));
    revocation->values.emplace("client_id", *form.take("client_id"));
  }
  if (!revocation && !signed_in && earlier.empty()) return;
  // Detached means nobody receives the outcome, which is why the coroutine logs its failures
  // itself.
  boost::asio::co_spawn(
      executor, end_grants(std::move(state), headers, std::move(revocation), std::move(signed_in), std::move(earlier)),
      boost::asio::detached);
}

}  // namespace kavro::auth_server::authorize
