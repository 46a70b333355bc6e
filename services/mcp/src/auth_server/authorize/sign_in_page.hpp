#pragma once
// The HTML of the authorize endpoint: the sign-in (or consent) page, the
// password-change page, the page of a refused request, and the escaping
// they use. Every request value is
// escaped; a value is written once and never read as part of the template.

#include <optional>
#include <string>
#include <string_view>

#include "auth_server/authorize/authorize_request.hpp"
#include "http/header_map.hpp"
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

// The "Set a new password" page carrying the request back; with `alert`,
// the same page again with why the last try was refused above its form.
[[nodiscard]] std::string render_password_change_page(std::string_view brand, const AuthorizeRequest& request,
                                                      std::string_view email, std::string_view alert = {});

// The pages' policy: their own inline style and nothing else, and never
// inside another page's frame, where a hidden form could be clicked
// through. No form-action: the sign-in's answer redirects to the app.
inline constexpr std::string_view kSignInPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'; base-uri 'none'";

// A page of these as an answer: HTML, never stored, with the policy above.
[[nodiscard]] http::Response sign_in_page_response(int status, std::string page);

// The page a browser is shown for a sign-in request refused before any form
// was shown or taken (a link that is old, cut short or made for another
// app; a service that cannot start a sign-in now): what happened and what
// the person can do, in her words, and the service's own answer (its status
// and text) under details for an administrator; with `app` (the
// configured app's origin), a link to open it. It has the refusal's status.
[[nodiscard]] http::Response refused_request_page(const http::Response& refused, const std::optional<std::string>& app);

// Whether a request is a browser's navigation to a page (a link followed, a
// form sent), which a person reads, rather than a program's call.
[[nodiscard]] bool is_browser_navigation(const http::HeaderMap& headers);

// Whether an answer is such a page (HTML).
[[nodiscard]] bool is_page(const http::Response& answer);

// The words above the form for a right password a module does not take.
inline constexpr std::string_view kRefusedAdmission =
    "This account cannot sign in to this module. An administrator of this module, or of a module above it, can add "
    "you.";
// A sign-in the service could not check or finish: said with the form, so
// the person tries again when she likes.
inline constexpr std::string_view kCannotFinish =
    "The service could not finish your sign-in for the moment: it cannot reach its database, or it is busy. Try "
    "again in a moment.";
inline constexpr std::string_view kNotCompleted =
    "This sign-in could not be completed. Go back to the app and press Sign in again; if it keeps failing, ask an "
    "administrator.";

// What a person reads for an answer of her sign-in that is no page: a line
// of text written for her as it is; for a bare status or a program's error
// (a JSON body), what the status means to her (kRefusedAdmission for 401
// and 403, kCannotFinish for a fault, kNotCompleted otherwise).
[[nodiscard]] std::string refusal_words(const http::Response& answer);

}  // namespace kavro::auth_server::authorize
