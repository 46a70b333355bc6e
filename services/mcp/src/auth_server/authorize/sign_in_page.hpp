#pragma once
// The HTML of the authorize endpoint: the sign-in (or consent) page, the
// password-change page, and the escaping both use. Every request value is
// escaped; a value is written once and never read as part of the template.

#include <optional>
#include <string>
#include <string_view>

#include "auth_server/authorize/authorize_request.hpp"
#include "http/response.hpp"

namespace kavro::auth_server::authorize {

// "&" first, then '"', "<" and ">".
[[nodiscard]] std::string html_escape(std::string_view text);

// A hidden input with the escaped value; empty when the value is absent or
// blank.
[[nodiscard]] std::string hidden_input(std::string_view name, const std::optional<std::string>& value);

// The redirect address with error=access_denied, iss and (when present) state
// appended to its query; nothing when it does not parse or is not an
// http(s) address (no other scheme is ever written into a link).
[[nodiscard]] std::optional<std::string> denial_uri(std::string_view redirect_uri, std::string_view issuer,
                                                    const std::optional<std::string>& state);

// A sign-in that was refused: the message the page shows above the form,
// and the address that was tried, filled in again.
struct SignInRetry {
  std::string message;
  std::string email;
};

// The sign-in page ("Connect an app" with consent); with `retry`, the same
// page again with its message. Nothing when the redirect address is not an
// absolute URL.
[[nodiscard]] std::optional<std::string> render_sign_in_page(const AuthorizeRequest& request, std::string_view issuer,
                                                             bool consent, const SignInRetry* retry = nullptr);

// The "Set a new password" page carrying the request back.
[[nodiscard]] std::string render_password_change_page(std::string_view brand, const AuthorizeRequest& request,
                                                      std::string_view email);

// The pages' policy: their own inline style and nothing else, and never
// inside another page's frame, where a hidden form could be clicked
// through. No form-action: the sign-in's answer redirects to the app.
inline constexpr std::string_view kSignInPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'; base-uri 'none'";

// A page of these as an answer: HTML, never stored, with the policy above.
[[nodiscard]] http::Response sign_in_page_response(int status, std::string page);

}  // namespace kavro::auth_server::authorize
