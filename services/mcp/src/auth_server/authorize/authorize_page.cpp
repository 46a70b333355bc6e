/*
 * Answers GET /authorize in stages: the request is validated, its prompt read and the redirect
 * guard consulted; then either the browser's sign-in cookie yields an answer without a password or
 * the sign-in page is rendered. silent_sign_in ends in one of three ways: a response, kRefused,
 * which leads to the page and clears the cookie, or kFault, which leads to the page with status
 * 503 and leaves the cookie alone. The cookie is not read until validation and the guard have let
 * the request through.
 */
#include "auth_server/authorize/authorize_page.hpp"

#include <utility>

#include "auth_server/authorize/browser_grants.hpp"
#include "auth_server/authorize/code_redirect.hpp"
#include "auth_server/authorize/redirect_module.hpp"
#include "auth_server/authorize/sign_in_page.hpp"
#include "http/response.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/user_sessions.hpp"

namespace kavro::auth_server::authorize {

namespace asio = boost::asio;

namespace {

// Both flags keep the cookie from being tried. They differ in what happens to it: login also
// clears it, consent leaves it in the browser.
struct PromptFlags {
  bool login = false;
  bool consent = false;
};

// Splits the prompt at blanks and compares each word by exact case. An absent or blank prompt
// gives two false flags; " login  consent" sets both; "login none" gives nothing at all, though
// login was already seen, and the caller answers 400.
std::optional<PromptFlags> read_prompt(const std::optional<std::string>& prompt) {
  PromptFlags flags;
  if (!prompt) return flags;
  std::string_view rest = *prompt;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !blank(rest[end])) ++end;
    const auto word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    // A word is empty when just blanks were left. remove_prefix has then used up the rest, so this
    // ends the loop.
    if (word.empty()) continue;
    if (word == "login") {
      flags.login = true;
    } else if (word == "consent") {
      flags.consent = true;
    } else {
      return std::nullopt;
    }
  }
  return flags;
}

// How a silent sign-in ended when it did not issue a code.
enum class Silent { kRefused, kFault };

// The code redirect, a response to return unchanged (the redirect module
// refused), or how the attempt failed.
asio::awaitable<std::expected<http::Response, Silent>> silent_sign_in(const oauth::AuthorizationState& state,
                                                                      const AuthorizeRequest& request,
                                                                      std::string cookie,
                                                                      std::vector<BrowserGrant> earlier) {
  auto requiring = require_redirect_module(state, request.redirect_uri);
  auto designated = co_await std::move(requiring);
  if (!designated) co_return std::move(designated.error());

  std::optional<std::string> credential_module;
  if (request.bound_app) {
    // The lookup below dereferences the designated module, so a callback that designates none has
    // to be turned away first.
    if (!*designated) co_return std::unexpected(Silent::kRefused);
    auto finding = bound_app_credential_module(state, **designated);
    auto found = co_await std::move(finding);
    if (!found) {
      // After a server error the cookie may still be good, so the caller must not clear it;
      // another status counts against the cookie.
      co_return std::unexpected(http::is_server_error(found.error().status) ? Silent::kFault : Silent::kRefused);
    }
    credential_module = std::move(*found);
  }

  // Kept here: the coroutine holds a view of it until it has run.
  const auto binding = browser_cookie_binding(request);
  auto opening = oauth::session_from_browser_credential(state, cookie, binding);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(session.error().lookup_failed ? Silent::kFault : Silent::kRefused);
  // A sign-out ended this sign-in's grant, though it could not clear the
  // cookie (an app on another site): the password is asked for again.
  auto asking = oauth::is_grant_revoked(state, *session);
  const auto revoked = co_await std::move(asking);
  if (!revoked) {
    // An error is never read as "not revoked": either way the silent sign-in stops here, and the
    // kind of error decides just whether the cookie survives.
    co_return std::unexpected(revoked.error() == oauth::RefreshRotationError::kUnavailable ? Silent::kFault
                                                                                           : Silent::kRefused);
  }
  if (*revoked) co_return std::unexpected(Silent::kRefused);

  // Decides whether the session's user must be confirmed in the designated module. A bound app's
  // session must belong to the credential module and is then confirmed in every case. For another
  // app, a session of the designated module passes as it is, a session of a different module (or
  // of none) is confirmed, and if the callback designates no module, a module's session is
  // refused.
  bool confirm = false;
  if (request.bound_app) {
    if (session->module != credential_module) co_return std::unexpected(Silent::kRefused);
    confirm = true;
  } else if (session->module != *designated) {
    if (!*designated) co_return std::unexpected(Silent::kRefused);
    confirm = true;
  }
  if (confirm) {
    auto confirming = confirm_module_user(state, std::move(*session), *designated);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) {
      co_return std::unexpected(http::is_server_error(confirmed.error().status) ? Silent::kFault : Silent::kRefused);
    }
    // Refills the session that was moved into confirm_module_user; without this a moved-from
    // session would reach issue_authorization_code.
    session = std::move(*confirmed);
  }
  co_return issue_authorization_code(std::move(*session), state, request, &earlier);
}

// The sign-in page; with `refused`, an answer of the silent sign-in that is
// no page nor redirect, the page says why above the form and has its
// status.
http::Response render(const oauth::AuthorizationState& state, const AuthorizeRequest& request, bool consent,
                      bool clear_cookie, const http::Response* refused = nullptr) {
  // Declared outside the condition because the page renderer receives a pointer to it.
  std::optional<SignInRetry> retry;
  if (refused != nullptr) retry = SignInRetry{refusal_words(*refused), ""};
  auto page = render_sign_in_page(request, state.issuer, consent, retry ? &*retry : nullptr);
  if (!page) return http::Response::empty(400);
  auto response = sign_in_page_response(refused != nullptr ? refused->status : 200, std::move(*page));
  // If the clearing cannot be written, the page is withheld, since the browser would keep a cookie
  // the caller meant to drop.
  if (clear_cookie && !authorize_cookie_response(response.headers, state, std::nullopt)) {
    return http::Response::empty(500);
  }
  return response;
}

}  // namespace

// The state and the headers are held by reference across the awaits, so the caller must keep both
// alive until the response is there. The request is owned by this coroutine.
asio::awaitable<http::Response> authorize_page(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                               AuthorizeRequest request) {
  if (auto refused = validate_authorize_request(state, request)) co_return std::move(*refused);
  const auto flags = read_prompt(request.prompt);
  if (!flags) co_return http::Response::text(400, "Unsupported prompt");

  auto guarding = first_party_redirect_guard(state, request);
  auto guarded = co_await std::move(guarding);
  if (guarded) {
    // The guard's answer replaces the page, but prompt=login must still drop the old sign-in, so
    // the clearing is added to that answer.
    if (flags->login && !authorize_cookie_response(guarded->headers, state, std::nullopt)) {
      co_return http::Response::empty(500);
    }
    co_return std::move(*guarded);
  }

  bool clear_cookie = flags->login;
  if (authorize_request_matches(state, request) && !flags->login && !flags->consent) {
    if (auto cookie = read_authorize_cookie(headers, state)) {
      auto attempting = silent_sign_in(state, request, std::move(*cookie), read_browser_grants(state, headers));
      auto attempt = co_await std::move(attempting);
      // A refusal a person would meet as a bare status is the page with why.
      if (attempt && attempt->status >= 400 && !is_page(*attempt)) {
        // The cookie stays, because the refusal arrived as a finished answer and not as kRefused.
        co_return render(state, request, flags->consent, false, &*attempt);
      }
      if (attempt) co_return std::move(*attempt);
      if (attempt.error() == Silent::kFault) {
        // Lends render its status and its words; the cookie is kept so that a later request can
        // try it again.
        const auto fault = http::Response::empty(503);
        co_return render(state, request, flags->consent, false, &fault);
      }
      // Only kRefused gets here: the cookie did not sign anyone in, and if kept it would be tried
      // again on the next visit.
      clear_cookie = true;
    }
  }
  co_return render(state, request, flags->consent, clear_cookie);
}

}  // namespace kavro::auth_server::authorize
