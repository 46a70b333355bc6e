#pragma once
// POST /authorize: the sign-in form and the password-change form. Checks
// where the post comes from and the authorize parameters again, settles
// the module signed in to, signs the person in (through the module's
// ancestors for the first-party web app) and issues the code; an account
// that must change its password gets that page first.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth_server/authorize/authorize_request.hpp"
#include "auth_server/authorize/browser_grants.hpp"
#include "http/form_fields.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server::authorize {

struct AuthorizeForm {
  AuthorizeRequest request;  // prompt absent
  std::string email;
  // The address as typed, which a refused sign-in's page shows again; the
  // lookup and the throttle use `email`, normalised.
  std::string typed_email;
  std::string password;
  std::optional<std::string> reset_password;
  std::optional<std::string> new_password;
  std::optional<std::string> confirm_password;
  // The grants this browser's sign-ins started, as its request brought them
  // (not a field of the form).
  std::vector<BrowserGrant> browser_grants;
};

[[nodiscard]] AuthorizeForm authorize_form_from(const http::FormFields& fields);

// Refused sign-ins count against the e-mail address and `client_address`;
// while either is shut (see SignInThrottle) the answer is the same 401 as a
// wrong password, given without trying one.
[[nodiscard]] boost::asio::awaitable<http::Response> authorize_form_submit(const oauth::AuthorizationState& state,
                                                                           const http::HeaderMap& headers,
                                                                           AuthorizeForm form,
                                                                           std::string_view client_address);

// The person's account lives in an ancestor of the module the web app asks
// for (or in the root): tried nearest the root first, then confirmed as a
// user of that module.
[[nodiscard]] boost::asio::awaitable<http::Response> authorize_first_party_child(const oauth::AuthorizationState& state,
                                                                                 const AuthorizeForm& form,
                                                                                 std::string target);

}  // namespace kavro::auth_server::authorize
