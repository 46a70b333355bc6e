#include "auth_server/authorize/sign_out.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth_server/authorize/authorize_request.hpp"
#include "auth_server/handlers/revoke.hpp"
#include "config/module_app_origin.hpp"
#include "log/logger.hpp"
#include "oauth/first_party_redirect.hpp"
#include "oauth/header_value.hpp"
#include "oauth/module_chain.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/user_auth_row.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

namespace {

boost::asio::awaitable<void> end_grant(std::shared_ptr<const oauth::AuthorizationState> state, http::HeaderMap headers,
                                       http::FormFields revocation) {
  auto revoking = handlers::revoke_endpoint(*state, headers, revocation);
  const auto revoked = co_await std::move(revoking);
  if (revoked.status != 200) {
    log::warn(oauth::kSessionLogTarget, "sign-out did not end the grant of its token",
              {{"status", std::to_string(revoked.status)}});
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
  if (!redirect_uri.ends_with(kCallback)) return std::nullopt;
  return std::string(redirect_uri.substr(0, redirect_uri.size() - kCallback.size()));
}

bool sign_out_origin_allowed(const oauth::AuthorizationState& state, const http::HeaderMap& headers) {
  const auto origins = headers.get_all("origin");
  if (origins.empty()) {
    const auto site = headers.get("sec-fetch-site");
    return !site || *site != "cross-site";
  }
  if (origins.size() != 1) return false;
  const auto origin = origins.front();
  if (!oauth::is_visible_header_value(origin)) return false;
  for (const auto& own :
       {oauth::parse_http_origin(state.issuer), oauth::parse_http_origin(state.public_origin), state.app_origin}) {
    if (own && origin == *own) return true;
  }
  return state.module_app_origin_pattern && config::is_some_module_app_origin(*state.module_app_origin_pattern, origin);
}

http::Response sign_out_response(const oauth::AuthorizationState& state, const http::FormFields& form) {
  const auto destination = signed_out_destination(state, form.get("client_id").value_or(std::string_view()),
                                                  form.get("redirect_uri").value_or(std::string_view()));
  if (!destination) return http::Response::text(400, "invalid redirect_uri");
  http::Response response;
  response.status = 303;
  response.headers.set("location", *destination);
  response.headers.set("cache-control", "no-store");
  if (!authorize_cookie_response(response.headers, state, std::nullopt)) return http::Response::empty(500);
  return response;
}

void end_signed_out_grant(const boost::asio::any_io_executor& executor,
                          std::shared_ptr<const oauth::AuthorizationState> state, const http::HeaderMap& headers,
                          const http::FormFields& form) {
  if (!form.supplied("token")) return;
  http::FormFields revocation;
  revocation.values.emplace("token", *form.take("token"));
  revocation.values.emplace("client_id", *form.take("client_id"));
  boost::asio::co_spawn(executor, end_grant(std::move(state), headers, std::move(revocation)), boost::asio::detached);
}

}  // namespace kavro::auth_server::authorize
