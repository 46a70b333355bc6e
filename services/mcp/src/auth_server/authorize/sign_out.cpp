#include "auth_server/authorize/sign_out.hpp"

#include "auth_server/authorize/authorize_request.hpp"
#include "oauth/first_party_redirect.hpp"
#include "oauth/request_rules.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {

std::optional<std::string> signed_out_destination(const oauth::AuthorizationState& state, std::string_view client_id,
                                                  std::string_view redirect_uri) {
  if (client_id != state.client_id) return std::nullopt;
  if (!oauth::is_first_party_redirect(url::parse(redirect_uri), state.app_origin, false, {})) return std::nullopt;
  if (!oauth::redirect_host_allowed(redirect_uri, state.redirect_allowed_hosts)) return std::nullopt;
  constexpr std::string_view kCallback = "auth/callback";
  if (!redirect_uri.ends_with(kCallback)) return std::nullopt;
  return std::string(redirect_uri.substr(0, redirect_uri.size() - kCallback.size()));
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

}  // namespace kavro::auth_server::authorize
