#pragma once
// The end of every successful authorization: a fresh code kept for the
// token endpoint, and the 302 that carries it (with state and iss) back to
// the client. The first-party web app also gets the browser sign-in cookie.

#include <string_view>
#include <vector>

#include "auth_server/authorize/authorize_request.hpp"
#include "auth_server/authorize/browser_grants.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"
#include "sealing/user_session.hpp"

namespace kavro::auth_server::authorize {

// The session's audit origin: "web_portal" for the configured client
// returning to the public origin's own /auth/callback (loopback hosts
// counting as one over http), else none.
[[nodiscard]] bool is_web_portal_redirect(const oauth::AuthorizationState& state, const AuthorizeRequest& request);

// The redirect address with code, state (when not empty) and iss.
[[nodiscard]] std::string code_redirect_location(const AuthorizeRequest& request, std::string_view code,
                                                 std::string_view issuer);

// 302 with location and no-store (and the cookie for the web app); 500 with
// an empty body when the cookie cannot be written; 400 "Authorization request
// too large" when the location or cookie is too long for a header. The code
// is stored only with the 302. A grant this sign-in starts for the web app
// joins `earlier` (the browser's list as its request brought it) in the
// browser's grants cookie; without `earlier` that cookie is left as it is.
[[nodiscard]] http::Response issue_authorization_code(sealing::UserSession session,
                                                      const oauth::AuthorizationState& state,
                                                      const AuthorizeRequest& request,
                                                      const std::vector<BrowserGrant>* earlier = nullptr);

}  // namespace kavro::auth_server::authorize
