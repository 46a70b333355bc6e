#pragma once
// POST /authorize/sign-out: the web app's Sign out ends this browser's
// sign-in at the authorization server too (its login cookie), so the next
// app of any module on that origin asks for an address and password again.
// The form names the first-party client and its callback; the browser is
// sent back to the module's mount of that callback. The tab's token may go
// with it. The grants of the tab's sign-in and of every sign-in this
// browser made at that app end, whichever login cookie made them; every tab
// signed in by one of them shares its grant.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

// The module's app address a first-party callback belongs to (the callback
// without its trailing "auth/callback"); nothing for any other address.
[[nodiscard]] std::optional<std::string> signed_out_destination(const oauth::AuthorizationState& state,
                                                                std::string_view client_id,
                                                                std::string_view redirect_uri);

// Whether the sign-out comes from a page of the first-party app or of this
// server: an Origin that is the issuer's, the app's or a module app's; with
// no Origin, anything but a browser's cross-site request. Another site
// cannot end a person's sign-in.
[[nodiscard]] bool sign_out_origin_allowed(const oauth::AuthorizationState& state, const http::HeaderMap& headers);

// 303 to the destination with the login cookie cleared and this app's
// grants left out of the browser's grants cookie; 400 when the client or
// callback is not the first-party app's.
[[nodiscard]] http::Response sign_out_response(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                               const http::FormFields& form);

// After a sign-out the form's `token` (the tab's refresh or access token,
// when it names one) ends its grant as POST /revoke would, its database
// token with it, and so does the grant of the login cookie when the cookie
// was made for the form's client and callback, and every grant the
// browser's grants cookie lists for them: the password sign-ins at this app
// under earlier login cookies (another app's sign-in is left to that app). It runs beside the answer, so the cookie
// goes at once however long the database takes; a grant it could not end is logged.
void end_signed_out_grant(const boost::asio::any_io_executor& executor,
                          std::shared_ptr<const oauth::AuthorizationState> state, const http::HeaderMap& headers,
                          const http::FormFields& form);

}  // namespace kavro::auth_server::authorize
