/*
 * Exchanges an authorization code or a refresh token for new tokens. `token_route` reads the form,
 * `token_endpoint` adds the no-store headers, and `token_answer` authenticates the client and
 * checks resource and scope before it hands over to `exchange_code` or `refresh`. That order
 * matters: a request refused by the shared checks has not yet used up its code. The code table in
 * the shared state is what makes a code single-use.
 */
#include "auth_server/handlers/token.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "auth_server/authorization_fields.hpp"
#include "auth_server/handlers/unavailable.hpp"
#include "auth_server/scoped_authorization.hpp"
#include "oauth/client_auth.hpp"
#include "oauth/grant_database_token.hpp"
#include "oauth/oauth_response.hpp"
#include "oauth/refresh_rotation.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/resource.hpp"
#include "oauth/token_issue.hpp"

namespace kavro::auth_server::handlers {

namespace asio = boost::asio;

namespace {

http::Response token_json(const oauth::TokenResponse& tokens) {
  return http::Response::json(200, oauth::write_token_response(tokens));
}

// One answer for an unknown, expired or mismatched code, so the caller cannot tell which of them
// it was.
http::Response invalid_code() { return oauth::oauth_error_response(400, "invalid_grant", "Invalid code"); }
http::Response invalid_resource() { return oauth::oauth_error_response(400, "invalid_target", "Invalid resource"); }

asio::awaitable<http::Response> exchange_code(const oauth::AuthorizationState& state, const http::FormFields& form,
                                              std::string client_id) {
  const auto code = form.get("code");
  // Missing fields are reported before the code is taken, so such a request leaves it usable.
  if (!code) co_return oauth::oauth_error_response(400, "invalid_request", "Missing code");
  const auto redirect_uri = form.get("redirect_uri");
  if (!redirect_uri) co_return oauth::oauth_error_response(400, "invalid_request", "Missing redirect_uri");

  // Taken before any check: a code is good for one presentation, whatever
  // its outcome.
  auto entry = state.codes->take(*code);
  if (!entry) co_return invalid_code();
  // The expiry instant itself is already too late: a code expiring at second 300 is refused at
  // exactly 300. Callback and client must equal those stored with the code.
  if (std::chrono::steady_clock::now() >= entry->expires_at || entry->redirect_uri != *redirect_uri ||
      entry->client_id != client_id) {
    co_return invalid_code();
  }
  const auto resource = oauth::mcp_resource_url(state.public_origin, form.get("resource"));
  // The resource must be valid for this server and also the one stored with the code; the next
  // check compares the address the code was issued under with the present one, so a code from
  // another public origin is refused.
  if (!resource || *resource != entry->resource) co_return invalid_resource();
  if (entry->issued_resource != oauth::mcp_resource_address(state.public_origin)) co_return invalid_resource();
  // The code is already gone by now, so a wrong verifier cannot be followed by a second guess
  // against the same code.
  if (!oauth::verify_pkce_s256(entry->code_challenge, entry->code_challenge_method, form.get("code_verifier"))) {
    co_return oauth::oauth_error_response(400, "invalid_grant", "Invalid PKCE verifier");
  }
  // The grant and client id are moved out here, after their last use in the checks above.
  auto issuing = oauth::issue_grant_tokens(state, std::move(entry->grant), std::move(client_id));
  const auto tokens = co_await std::move(issuing);
  co_return token_json(tokens);
}

// Passes the presented token and the authenticated client id to the rotation, which decides
// whether they belong together. Unavailability is kept apart from the other errors, because
// `invalid_grant` would make a client discard a token that may still be good.
asio::awaitable<http::Response> refresh(const oauth::AuthorizationState& state, const http::FormFields& form,
                                        std::string client_id) {
  auto presented = form.take("refresh_token");
  if (!presented) co_return oauth::oauth_error_response(400, "invalid_request", "Missing refresh_token");
  auto rotating = oauth::rotate_refresh_credential(state, std::move(*presented), std::move(client_id));
  auto rotated = co_await std::move(rotating);
  if (rotated) co_return token_json(*rotated);
  if (rotated.error() == oauth::RefreshRotationError::kUnavailable) co_return temporarily_unavailable_response();
  co_return oauth::oauth_error_response(400, "invalid_grant", "Invalid or expired refresh_token");
}

asio::awaitable<http::Response> token_answer(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                             const http::FormFields& form) {
  // The last member is true when the form has a code verifier or a refresh token; the revocation
  // handler sets it to true for all its requests.
  const oauth::ClientCredentials credentials{
      form.get("client_id"), form.get("client_secret"),
      form.get("code_verifier").has_value() || form.get("refresh_token").has_value()};
  auto client_id = oauth::authenticate_client(state, headers, credentials);
  if (!client_id) co_return oauth::oauth_error_response(401, "invalid_client", "Invalid OAuth client");
  if (!oauth::mcp_resource_url(state.public_origin, form.get("resource"))) co_return invalid_resource();
  if (!oauth::check_requested_scope(state.public_origin, form.get("scope"))) {
    co_return oauth::oauth_error_response(400, "invalid_scope", "Invalid scope");
  }
  // An absent `grant_type` equals neither name below and so ends in `unsupported_grant_type`.
  const auto grant_type = form.get("grant_type");
  if (grant_type == "authorization_code") {
    auto exchanging = exchange_code(state, form, std::move(*client_id));
    auto exchanged = co_await std::move(exchanging);
    co_return exchanged;
  }
  if (grant_type == "refresh_token") {
    auto refreshing = refresh(state, form, std::move(*client_id));
    auto refreshed = co_await std::move(refreshing);
    co_return refreshed;
  }
  co_return oauth::oauth_error_response(400, "unsupported_grant_type", "Unsupported grant_type");
}

}  // namespace

// Sets the no-store headers on successes and errors alike, since the body of a success holds live
// tokens that no cache may keep.
asio::awaitable<http::Response> token_endpoint(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                               const http::FormFields& form) {
  auto answering = token_answer(state, headers, form);
  auto response = co_await std::move(answering);
  oauth::add_no_store_headers(response);
  co_return response;
}

namespace {

// A form that cannot be read is answered with the reader's own error response, before
// `token_endpoint` runs. The shared pointer held here keeps the state alive across the awaits.
asio::awaitable<http::Response> token_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                            http::Request& request) {
  auto form = http::read_form_body(request, kTokenFormFields);
  if (!form) co_return std::move(form.error());
  auto answering = token_endpoint(*state, request.headers(), *form);
  auto response = co_await std::move(answering);
  co_return response;
}

}  // namespace

// The handler captures the mounted state and lets `authorization_for` pick the state for each
// request, as the revocation route does.
void add_token_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state) {
  router.post("/token",
              [state](http::Request& request) { return token_route(authorization_for(request, state), request); });
}

}  // namespace kavro::auth_server::handlers
