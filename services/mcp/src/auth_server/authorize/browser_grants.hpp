#pragma once
// The grants a browser's password sign-ins started, kept in a sealed cookie
// of the /authorize path beside the login cookie. Each app's sign-in rewrites
// the one login cookie, so without this list a sign-out would find only the
// grant of the last sign-in: a tab signed in at the same app under an
// earlier login cookie would stay signed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

struct BrowserGrant {
  std::string app;                    // browser_grant_app of the sign-in's client and callback
  std::optional<std::string> module;  // the module whose database holds the grant; none: the root's
  std::string grant;
  bool operator==(const BrowserGrant&) const = default;
};

// The newest grants kept: a cookie holds about 4 KB, and sixteen entries of
// the longest module key fit in it beside its name.
inline constexpr std::size_t kMostBrowserGrants = 16;

// How an entry names the app a sign-in was for: a digest of the login
// cookie's binding (client id and callback), so the cookie stays small.
[[nodiscard]] std::string browser_grant_app(std::string_view binding);

// The list of the request's grants cookie, oldest first; empty when there is
// none, when there are two (a sibling host may plant one), or when it does
// not open or read.
[[nodiscard]] std::vector<BrowserGrant> read_browser_grants(const oauth::AuthorizationState& state,
                                                            const http::HeaderMap& headers);

// Adds the Set-Cookie of `grants` (the newest kMostBrowserGrants), or the
// clearing of the cookie when there are none; false when it cannot be written.
[[nodiscard]] bool browser_grants_response(http::HeaderMap& headers, const oauth::AuthorizationState& state,
                                           std::vector<BrowserGrant> grants);

}  // namespace kavro::auth_server::authorize
