#pragma once
// Bearer access tokens: turning a request's Authorization header into the
// signed-in session it carries, and issuing an access token with its refresh
// token for a session (TokenResponse, with its JSON form).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

struct TokenResponse {
  std::string access_token;
  std::string surrealdb_token;
  std::string token_type = "Bearer";
  std::uint64_t expires_in = 0;
  std::string refresh_token;  // empty when the session carries no credential
  std::string scope;
};

// The token endpoint's JSON: access_token, surrealdb_token, token_type,
// expires_in, refresh_token, scope, all always present.
[[nodiscard]] std::string write_token_response(const TokenResponse& response);

// The session of the "Bearer " access token, or 401 for a missing or empty
// header, a byte other than visible ASCII or tab, another scheme spelling, a
// token that does not open, or another audience or scope. The session has no
// credential; with a client id in the token, caller_module is what the
// client's registration says (an engine client name), else absent.
[[nodiscard]] std::expected<sealing::UserSession, int> open_bearer_access_token(const AuthorizationState& state,
                                                                                const http::HeaderMap& headers);

// An access token and (when the session has a credential) a refresh token
// for `client_id`, both bound to the MCP resource address and to the
// session's grant (a new one when the session has none). The database
// token is handed out only for sessions without an app target.
[[nodiscard]] TokenResponse issue_token_pair(const AuthorizationState& state, const sealing::UserSession& session,
                                             std::string_view client_id);
[[nodiscard]] TokenResponse issue_token_pair(const AuthorizationState& state, const sealing::UserSession& session,
                                             std::string_view client_id, std::uint64_t now_unix);

}  // namespace kavro::oauth
