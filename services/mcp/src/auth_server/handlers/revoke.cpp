/*
 * Retires the grant behind a refresh or access token. The token is tried as a refresh token first
 * and, if it does not open as one, as an access token; both ways end in `record_grant_revocation`.
 * `revoke_route` parses the form and passes it to `revoke_endpoint`, which the browser sign-out
 * calls directly with a form of its own. A token with nothing to revoke is answered 200, while a
 * database that cannot be reached gets the temporary failure answer, so the client knows to try
 * again.
 */
#include "auth_server/handlers/revoke.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "auth_server/authorization_fields.hpp"
#include "auth_server/handlers/unavailable.hpp"
#include "auth_server/scoped_authorization.hpp"
#include "http/response.hpp"
#include "oauth/client_auth.hpp"
#include "oauth/oauth_response.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/resource.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"

namespace kavro::auth_server::handlers {

namespace asio = boost::asio;

namespace {

// An access token of this client revokes its whole grant; one sealed
// before grants were recorded cannot be revoked and says so. Anything else
// that does not open is an invalid token: 200 with nothing to do.
asio::awaitable<http::Response> revoke_access_grant(const oauth::AuthorizationState& state, std::string_view token,
                                                    std::string_view client_id) {
  const auto address = oauth::mcp_resource_address(state.public_origin);
  auto claims = sealing::parse_sealed_claims(state.sealing_key, token, sealing::SealedKind::kAccess);
  // The token must carry this server's resource address as both audience and scope and belong to
  // the authenticated client. Another client's token therefore gets the same empty 200 as garbage
  // and reveals nothing about itself.
  if (!claims || claims->audience != address || claims->scope != address || claims->client_id != client_id) {
    co_return http::Response::empty(200);
  }
  const auto session = sealing::session_of_claims(*claims);
  if (!session.grant) {
    co_return oauth::oauth_error_response(400, "unsupported_token_type", "Access token cannot be revoked");
  }
  auto opening = oauth::open_grant_module_session(state, session);
  auto database = co_await std::move(opening);
  if (!database) {
    // Unavailability is the one error reported here; any other means there is no grant session to
    // act on, which counts as nothing to revoke.
    if (database.error() == oauth::RefreshRotationError::kUnavailable) co_return temporarily_unavailable_response();
    co_return http::Response::empty(200);
  }
  auto retiring = oauth::record_grant_revocation(state, *database, session);
  auto retired = co_await std::move(retiring);
  if (!retired) {
    if (retired.error() == oauth::RefreshRotationError::kInvalidGrant) co_return http::Response::empty(200);
    co_return temporarily_unavailable_response();
  }
  co_return http::Response::empty(200);
}

// Checks the request's shape, then the client, then the resource, before the token is opened, so
// an unauthenticated caller learns nothing about the token.
asio::awaitable<http::Response> answer(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                       const http::FormFields& form) {
  const bool has_token = form.supplied("token");
  const bool has_refresh = form.supplied("refresh_token");
  if (!has_token && !has_refresh) co_return oauth::oauth_error_response(400, "invalid_request", "Missing token");
  // Both fields may be sent if they agree: X and X is one token, X and Y is refused, because it
  // would be unclear which one to end.
  if (has_token && has_refresh && form.get("token") != form.get("refresh_token")) {
    co_return oauth::oauth_error_response(400, "invalid_request", "Conflicting token");
  }
  const std::string token(has_token ? *form.get("token") : *form.get("refresh_token"));

  const oauth::ClientCredentials credentials{form.get("client_id"), form.get("client_secret"), true};
  const auto client_id = oauth::authenticate_client(state, headers, credentials);
  if (!client_id) co_return oauth::oauth_error_response(401, "invalid_client", "Invalid OAuth client");
  if (!oauth::mcp_resource_url(state.public_origin, form.get("resource"))) {
    co_return oauth::oauth_error_response(400, "invalid_target", "Invalid resource");
  }

  const auto address = oauth::mcp_resource_address(state.public_origin);
  auto opened = sealing::open_refresh_credential(state.sealing_key, token, sealing::SealedKind::kRefresh, address,
                                                 address, *client_id);
  if (!opened) {
    auto revoking = revoke_access_grant(state, token, *client_id);
    auto answer = co_await std::move(revoking);
    co_return answer;
  }

  // Checks the account behind the session and yields the database session that all later writes
  // use. A refusal that is not a server error ends in 200 without a write.
  auto verifying = oauth::verify_grant_account(state, opened->session);
  auto database = co_await std::move(verifying);
  if (!database) {
    if (http::is_server_error(database.error())) co_return temporarily_unavailable_response();
    co_return http::Response::empty(200);
  }

  // The expiry is unsigned in the token and signed in the row. A value of 2^63 would turn negative
  // in the cast and look long expired; the clamp stores 2^63 - 1 instead.
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto expires = static_cast<std::int64_t>(std::min(opened->expires_at_unix, kLatest));
  // Named: the write holds a view of it until it has run.
  const auto hash = oauth::credential_hash(token);
  // The token's own hash is recorded before its grant is retired. If this write fails the second
  // is skipped, and `recorded` carries the error of whichever step failed to the check below.
  auto recording = oauth::record_refresh_revocation(*database, hash, expires);
  auto recorded = co_await std::move(recording);
  if (recorded) {
    // The grant's access tokens, and any refresh token rotated from it, end
    // with it.
    auto retiring = oauth::record_grant_revocation(state, *database, opened->session);
    recorded = co_await std::move(retiring);
  }
  if (!recorded) {
    // A refused sign-in leaves nothing to retire; anything else is a fault.
    if (recorded.error() == oauth::RefreshRotationError::kInvalidGrant) co_return http::Response::empty(200);
    co_return temporarily_unavailable_response();
  }
  // Housekeeping after a successful revocation; its result is not read, so it does not alter the
  // answer.
  auto pruning = oauth::prune_expired_refresh_rows(*database);
  co_await std::move(pruning);
  co_return http::Response::empty(200);
}

// Owns the state through its shared pointer for as long as the borrowed references in
// `revoke_endpoint` are in use.
asio::awaitable<http::Response> revoke_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                             http::Request& request) {
  auto form = http::read_form_body(request, kRevokeFormFields);
  if (!form) co_return std::move(form.error());
  auto answering = revoke_endpoint(*state, request.headers(), *form);
  auto response = co_await std::move(answering);
  co_return response;
}

}  // namespace

// Wraps `answer` so that each of its many returns gets the no-store headers in one place.
asio::awaitable<http::Response> revoke_endpoint(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                                const http::FormFields& form) {
  auto answering = answer(state, headers, form);
  auto response = co_await std::move(answering);
  oauth::add_no_store_headers(response);
  co_return response;
}

// The state is chosen per request by `authorization_for`, with the mounted one passed as its
// second argument.
void add_revoke_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state) {
  router.post("/revoke",
              [state](http::Request& request) { return revoke_route(authorization_for(request, state), request); });
}

}  // namespace kavro::auth_server::handlers
