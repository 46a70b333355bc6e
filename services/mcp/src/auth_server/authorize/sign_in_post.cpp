#include "auth_server/authorize/sign_in_post.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "async/timer.hpp"
#include "auth_server/authorize/code_redirect.hpp"
#include "auth_server/authorize/redirect_module.hpp"
#include "auth_server/authorize/sign_in_page.hpp"
#include "auth_server/handlers/unavailable.hpp"
#include "db/account_hold.hpp"
#include "db/connection.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "module/module_substrate_error.hpp"
#include "oauth/header_value.hpp"
#include "oauth/module_binding.hpp"
#include "oauth/module_chain.hpp"
#include "oauth/password_rule.hpp"
#include "oauth/sign_in_throttle.hpp"
#include "oauth/user_auth_row.hpp"
#include "oauth/user_sessions.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/target_principal.hpp"
#include "text/utf8.hpp"
#include "tool_kit/optional_view.hpp"

namespace kavro::auth_server::authorize {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAuthorizeTarget = "kavro_mcp::auth_server::authorize";
constexpr std::string_view kInvalidCredentials = "Invalid email or password";
// A module that refused the session of an account whose password was right,
// at its authentication: the account it has for the person is disabled
// there, or its password was reset there.
constexpr std::string_view kRefusedHere =
    "This module does not let this account in now: an administrator of this module disabled it here, or reset its "
    "password here. Ask an administrator of this module to let it in again.";
constexpr std::string_view kResetAbove =
    "This account must change its password before it signs in here. Sign in once at the app of the module it belongs "
    "to, choose a new password there, then sign in here again.";

// Finds whether the account must change its password first, and whether it
// administers the module it belongs to.
constexpr std::string_view kMustResetProbe = R"(RETURN {
  LET $row = (SELECT enabled, must_reset_password, is_admin FROM user WHERE email = string::lowercase(string::trim($email)) LIMIT 1)[0];
  RETURN { must_reset: $row != NONE AND $row.enabled = true AND $row.must_reset_password = true, is_admin: $row.is_admin = true };
};)";

// The password lives in the account's credential row, out of reach of
// record sessions; writing password_hash on the account moves the new hash
// there. The change also clears the reset flag and raises key_epoch, so
// tokens issued before it stop working.
constexpr std::string_view kPasswordChange = R"(RETURN {
  IF string::len($new) < 8 { THROW "Password must be at least 8 characters" };
  IF $new = $temp { THROW "Choose a different password" };
  LET $rows = SELECT id, key_epoch FROM user WHERE email = string::lowercase(string::trim($email)) AND enabled = true AND must_reset_password = true;
  IF array::len($rows) != 1 { RETURN false };
  LET $hash = (SELECT VALUE password_hash FROM ONLY type::record('user_credential', record::id($rows[0].id)));
  IF $hash = NONE OR !crypto::argon2::compare($hash, $temp) { RETURN false };
  LET $changed = UPDATE $rows[0].id SET password_hash = crypto::argon2::generate($new), must_reset_password = false, key_epoch = ($rows[0].key_epoch ?? 0) + 1 RETURN id;
  RETURN array::len($changed) = 1;
};)";

http::Response text(int status, std::string_view body) { return http::Response::text(status, std::string(body)); }

// The sign-in page again with the refusal's words above the form, so the
// person can try once more.
http::Response sign_in_again(const oauth::AuthorizationState& state, const AuthorizeForm& form, int status,
                             std::string_view message) {
  const SignInRetry retry{std::string(message), form.typed_email.empty() ? form.email : form.typed_email};
  auto page = render_sign_in_page(form.request, state.issuer, false, &retry);
  if (!page) return text(status, message);
  return sign_in_page_response(status, std::move(*page));
}

// A refused sign-in: the same words for every refusal, so none tells which
// check refused.
http::Response invalid_credentials(const oauth::AuthorizationState& state, const AuthorizeForm& form) {
  return sign_in_again(state, form, 401, kInvalidCredentials);
}

// A sign-in status as the person sees it. A person the database holds away
// gave her right password, so she is told why and until when.
http::Response sign_in_failure(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                               const oauth::SignInFailure& failure) {
  if (!failure.held.empty()) return sign_in_again(state, form, failure.status, failure.held);
  if (failure.status == 401) return invalid_credentials(state, form);
  return text(failure.status, auth_server::handlers::kUnavailableText);
}

using tool_kit::optional_view;

bool blank(const std::optional<std::string>& s) { return !s || text::trim_unicode(*s).empty(); }

// The origin header, when present, must be the issuer's own origin.
bool origin_allowed(const oauth::AuthorizationState& state, const http::HeaderMap& headers) {
  const auto values = headers.get_all("origin");
  if (values.empty()) return true;
  if (values.size() != 1) return false;
  const auto value = values.front();
  const auto issuer = oauth::parse_http_origin(state.issuer);
  return oauth::is_visible_header_value(value) && issuer && value == *issuer;
}

struct ResetProbe {
  bool must_reset = false;
  bool is_admin = false;
};

bool flag_of(const json::Value& answer, std::string_view name) {
  const auto* flag = answer.is_object() ? answer.find(name) : nullptr;
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

asio::awaitable<std::expected<ResetProbe, http::Response>> must_reset(const db::DbClient& database,
                                                                      const std::string& email) {
  auto probing = db::query_statement(db::QueryBindings(database, std::string(kMustResetProbe)).bind("email", email));
  auto answer = co_await std::move(probing);
  if (!answer) {
    oauth::log_user_auth_query_failure(answer.error());
    co_return std::unexpected(text(503, auth_server::handlers::kUnavailableText));
  }
  co_return ResetProbe{flag_of(*answer, "must_reset"), flag_of(*answer, "is_admin")};
}

// An account of a module above the one signed in to, with its right
// password, that must still choose its own.
struct PendingReset {
  std::string subject;
  bool is_admin = false;
};

// The account of this address in `module`'s database (the root's for none)
// when it must change its password and the password typed is its own.
asio::awaitable<std::expected<std::optional<PendingReset>, http::Response>> reset_pending(
    const oauth::AuthorizationState& state, const AuthorizeForm& form, const std::optional<std::string>& module) {
  auto opening = oauth::requested_module_database(state, optional_view(module));
  auto database = co_await std::move(opening);
  if (!database) co_return std::unexpected(sign_in_failure(state, form, database.error()));
  auto probing = must_reset(*database, form.email);
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (!probe->must_reset) co_return std::nullopt;
  auto checking = oauth::check_private_credential(state, form.email, form.password, optional_view(module));
  auto match = co_await std::move(checking);
  if (!match) co_return std::unexpected(sign_in_failure(state, form, match.error()));
  if (!match->ok || !match->must_reset || !match->subject) co_return std::nullopt;
  co_return PendingReset{*match->subject, probe->is_admin};
}

// Whether `target` lets the account in once it has chosen its password, as
// admission does: an administrator of a module above it always; a member of
// the root only where the target knows her; a member of any other module
// never, whatever her password.
asio::awaitable<std::expected<bool, http::Response>> admits_once_reset(const oauth::AuthorizationState& state,
                                                                       const PendingReset& account,
                                                                       const std::optional<std::string>& home,
                                                                       const registry::RegistrySnapshot& snapshot,
                                                                       const std::string& target) {
  if (account.is_admin) co_return true;
  if (home) co_return false;
  auto target_ref = registry::lookup_registry_module(snapshot, module::ModuleId(target));
  if (!target_ref) co_return std::unexpected(http::Response::empty(503));
  auto opening = oauth::served_module_database(state, target);
  auto database = co_await std::move(opening);
  if (!database) co_return std::unexpected(text(database.error(), auth_server::handlers::kUnavailableText));
  auto looking = session::lookup_target_principal(*database, account.subject, *target_ref);
  auto found = co_await std::move(looking);
  if (found) co_return true;
  if (found.error().is<module::substrate::MissingTargetPrincipal>() ||
      found.error().is<module::substrate::AmbiguousTargetPrincipal>()) {
    co_return false;
  }
  co_return std::unexpected(http::Response::empty(503));
}

// The password was right, but the module does not admit the account: the
// page says so, where calling it a wrong password would send the person
// guessing. Only the right password reaches these words, so they tell no
// stranger that the account exists. The warning keeps the words log
// searches already know.
http::Response refused_admission(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                                 const std::string& target, int status, std::string_view words = kRefusedAdmission) {
  log::warn(kAuthorizeTarget, "first-party child authorize refused admission (mapped to invalid credentials)",
            {{"served", target}, {"status", std::to_string(status)}});
  return sign_in_again(state, form, 403, words);
}

// A session signed in with a verified password, admitted to the target and
// given its code. The target's refusal is the sign-in page again with why:
// one that does not admit the account, one that refused its session there
// (the account disabled there), and a person the database holds away.
asio::awaitable<http::Response> confirm_and_issue(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                                                  sealing::UserSession session, const std::string& target) {
  auto confirming = confirm_module_user(state, std::move(session), target);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    const int status = confirmed.error().status;
    if (auto held = oauth::account_hold_in(confirmed.error())) {
      co_return sign_in_again(state, form, 403, db::account_hold_words(*held));
    }
    if (status == 403) co_return refused_admission(state, form, target, 403);
    if (status == 401) co_return refused_admission(state, form, target, 401, kRefusedHere);
    co_return std::move(confirmed.error());
  }
  co_return issue_authorization_code(std::move(*confirmed), state, form.request, &form.browser_grants);
}

asio::awaitable<http::Response> bound_app_sign_in(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                                                  const std::optional<std::string>& target, bool password_change) {
  if (password_change || !target) co_return text(400, "Invalid bound web app request");
  auto finding = bound_app_credential_module(state, *target);
  auto credential = co_await std::move(finding);
  if (!credential) co_return std::move(credential.error());
  auto signing = oauth::sign_in_user(state, form.email, form.password, optional_view(*credential));
  auto session = co_await std::move(signing);
  if (!session) co_return sign_in_failure(state, form, session.error());
  auto finishing = confirm_and_issue(state, form, std::move(*session), *target);
  auto answer = co_await std::move(finishing);
  co_return answer;
}

asio::awaitable<http::Response> sign_in(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                                        const std::optional<std::string>& target) {
  auto opening = oauth::requested_module_database(state, optional_view(target));
  auto database = co_await std::move(opening);
  if (!database) co_return sign_in_failure(state, form, database.error());
  auto probing = must_reset(*database, form.email);
  auto reset = co_await std::move(probing);
  if (!reset) co_return std::move(reset.error());

  if (reset->must_reset) {
    auto checking = oauth::check_private_credential(state, form.email, form.password, optional_view(target));
    auto match = co_await std::move(checking);
    if (!match) co_return sign_in_failure(state, form, match.error());
    if (match->ok && match->must_reset) {
      co_return sign_in_page_response(200, render_password_change_page(state.tenant_brand, form.request, form.email));
    }
    if (target) {
      auto child = authorize_first_party_child(state, form, *target);
      auto answer = co_await std::move(child);
      co_return answer;
    }
    co_return invalid_credentials(state, form);
  }

  auto signing = oauth::sign_in_user(state, form.email, form.password, optional_view(target));
  auto session = co_await std::move(signing);
  if (session) co_return issue_authorization_code(std::move(*session), state, form.request, &form.browser_grants);
  if (session.error() == 401 && target) {
    auto child = authorize_first_party_child(state, form, *target);
    auto answer = co_await std::move(child);
    co_return answer;
  }
  co_return sign_in_failure(state, form, session.error());
}

asio::awaitable<http::Response> change_password(const oauth::AuthorizationState& state, const AuthorizeForm& form,
                                                const std::optional<std::string>& target) {
  auto checking = oauth::check_private_credential(state, form.email, form.password, optional_view(target));
  auto match = co_await std::move(checking);
  if (!match) co_return sign_in_failure(state, form, match.error());
  if (!match->ok) co_return invalid_credentials(state, form);
  if (!form.new_password) co_return text(400, "New password is required");
  if (form.confirm_password != form.new_password) co_return text(400, "New passwords do not match");
  if (!oauth::password_long_enough(*form.new_password) || *form.new_password == form.password) {
    co_return text(400, "Choose a different password with at least 8 characters");
  }
  if (!match->must_reset) co_return text(400, "Password reset is not required");

  std::expected<db::DbClient, int> database = state.root_client;
  if (target) {
    auto opening = oauth::served_module_database(state, *target);
    database = co_await std::move(opening);
  }
  if (!database) co_return sign_in_failure(state, form, database.error());
  auto changing = db::query_statement(db::QueryBindings(*database, std::string(kPasswordChange))
                                          .bind("email", form.email)
                                          .bind("temp", form.password)
                                          .bind("new", *form.new_password));
  auto changed = co_await std::move(changing);
  if (!changed) {
    oauth::log_user_auth_query_failure(changed.error());
    co_return text(503, auth_server::handlers::kUnavailableText);
  }
  if (!changed->is_bool() || !changed->as_bool()) co_return text(401, "Could not change password");

  auto signing = oauth::sign_in_user(state, form.email, *form.new_password, optional_view(target));
  auto session = co_await std::move(signing);
  if (!session) co_return sign_in_failure(state, form, session.error());
  co_return issue_authorization_code(std::move(*session), state, form.request, &form.browser_grants);
}

asio::awaitable<http::Response> submit_form(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                            AuthorizeForm form);

// Every answer of a sign-in a person made, from the checks of what she typed
// on: a page or a redirect as it is, any other refusal as the form she sent
// again, with why above it and her address kept, and the answer's status.
http::Response as_page(const oauth::AuthorizationState& state, const AuthorizeForm& form, http::Response answer,
                       bool password_change) {
  if (answer.status < 400 || is_page(answer)) return answer;
  const auto words = refusal_words(answer);
  if (password_change) {
    return sign_in_page_response(answer.status,
                                 render_password_change_page(state.tenant_brand, form.request, form.email, words));
  }
  return sign_in_again(state, form, answer.status, words);
}

}  // namespace

AuthorizeForm authorize_form_from(const http::FormFields& f) {
  AuthorizeForm form;
  form.request = authorize_request_from(f);
  form.email = f.take("email").value_or("");
  form.password = f.take("password").value_or("");
  form.reset_password = f.take("reset_password");
  form.new_password = f.take("new_password");
  form.confirm_password = f.take("confirm_password");
  return form;
}

asio::awaitable<http::Response> authorize_form_submit(const oauth::AuthorizationState& state,
                                                      const http::HeaderMap& headers, AuthorizeForm form,
                                                      std::string_view client_address) {
  auto& throttle = *state.sign_ins;
  // The throttle and the account lookup see one spelling of the address, so
  // no other spelling of an account is a fresh key.
  form.typed_email = form.email;
  form.email = oauth::normalized_sign_in_email(form.email);
  // Refused at once while shut: no password is tried, so the answer takes
  // no hashing and tells nothing.
  if (!throttle.admits(form.email, client_address, oauth::SignInThrottle::Clock::now())) {
    co_return invalid_credentials(state, form);
  }
  // Guesses at one account from many addresses take turns; the wait is a
  // timer, so it holds no worker.
  const auto turn = throttle.take_turn(form.email, client_address, oauth::SignInThrottle::Clock::now());
  if (!turn) co_return invalid_credentials(state, form);
  if (*turn > oauth::SignInThrottle::Clock::duration::zero()) {
    co_await async::sleep_for(*turn);
  }
  const std::string email = form.email;
  form.browser_grants = read_browser_grants(state, headers);
  auto submitting = submit_form(state, headers, std::move(form));
  auto answer = co_await std::move(submitting);
  if (answer.status == 401) {
    throttle.record_failure(email, client_address, oauth::SignInThrottle::Clock::now());
  } else if (answer.status == 302) {
    throttle.record_success(email, client_address);
  }
  co_return answer;
}

namespace {

asio::awaitable<http::Response> submit_form(const oauth::AuthorizationState& state, const http::HeaderMap& headers,
                                            AuthorizeForm form) {
  if (!origin_allowed(state, headers)) co_return http::Response::empty(403);
  form.request.prompt.reset();
  if (auto refused = validate_authorize_request(state, form.request)) co_return std::move(*refused);

  auto guarding = first_party_redirect_guard(state, form.request);
  auto guarded = co_await std::move(guarding);
  if (guarded) co_return std::move(*guarded);

  auto requiring = require_redirect_module(state, form.request.redirect_uri);
  auto designated = co_await std::move(requiring);
  if (!designated) co_return std::move(designated.error());

  const auto& request = form.request;
  std::optional<std::string> target;
  if (state.served_module) {
    if ((request.module && !request.module->empty() && *request.module != *state.served_module) || request.bound_app) {
      co_return text(400, "credential module does not match resource");
    }
    target = state.served_module;
  } else if (request.bound_app && !blank(request.module)) {
    co_return text(400, "module cannot be combined with bound_app");
  } else if (!blank(request.module)) {
    const auto trimmed = text::trim_unicode(*request.module);
    if (!module::parse_address_token(trimmed, "module")) co_return text(400, "invalid module");
    auto again = require_redirect_module(state, request.redirect_uri);
    auto named = co_await std::move(again);
    if (!named) co_return std::move(named.error());
    if (!*named) co_return http::Response::empty(403);
    if (**named != trimmed) co_return text(400, "module does not match redirect_uri");
    target = std::move(*named);
  } else {
    target = std::move(*designated);
  }

  const bool password_change = form.reset_password == "1";
  if (request.bound_app) {
    auto bound = bound_app_sign_in(state, form, target, password_change);
    auto answer = co_await std::move(bound);
    co_return as_page(state, form, std::move(answer), false);
  }
  if (password_change) {
    auto changing = change_password(state, form, target);
    auto answer = co_await std::move(changing);
    co_return as_page(state, form, std::move(answer), true);
  }
  auto signing = sign_in(state, form, target);
  auto answer = co_await std::move(signing);
  co_return as_page(state, form, std::move(answer), false);
}

}  // namespace

asio::awaitable<http::Response> authorize_first_party_child(const oauth::AuthorizationState& state,
                                                            const AuthorizeForm& form, std::string target) {
  if (!authorize_request_matches(state, form.request)) co_return invalid_credentials(state, form);

  if (!state.app_credential_modules.empty()) {
    auto finding = bound_app_credential_module(state, target);
    auto credential = co_await std::move(finding);
    if (!credential) {
      if (credential.error().status == 403) co_return invalid_credentials(state, form);
      co_return std::move(credential.error());
    }
    if (*credential == target) co_return invalid_credentials(state, form);
    auto signing = oauth::sign_in_user(state, form.email, form.password, optional_view(*credential));
    auto session = co_await std::move(signing);
    if (!session) co_return sign_in_failure(state, form, session.error());
    auto finishing = confirm_and_issue(state, form, std::move(*session), target);
    auto answer = co_await std::move(finishing);
    co_return answer;
  }

  module::ModuleId root{std::string(oauth::kRegistryRootKey)};
  auto reading = registry::read_registry_rows(std::move(root), state.root_client);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return http::Response::empty(503);
  auto ancestors = registry::module_ancestor_ids(*snapshot, module::ModuleId(target));
  if (!ancestors) co_return http::Response::empty(503);

  // Nearest the root first, the root's own database last.
  std::vector<std::optional<std::string>> candidates;
  for (auto it = ancestors->rbegin(); it != ancestors->rend(); ++it) candidates.emplace_back(it->text());
  candidates.emplace_back(std::nullopt);
  for (const auto& candidate : candidates) {
    if (candidate == target) continue;
    auto signing = oauth::sign_in_user(state, form.email, form.password, optional_view(candidate));
    auto session = co_await std::move(signing);
    if (session) {
      auto finishing = confirm_and_issue(state, form, std::move(*session), target);
      auto answer = co_await std::move(finishing);
      co_return answer;
    }
    if (session.error() != 401) co_return sign_in_failure(state, form, session.error());
    // An account up the line that must choose a new password is refused
    // there as it is here; with its right password the person is told why,
    // where "Invalid email or password" would send her guessing: to choose
    // it where the account belongs when this module would then let her in,
    // and that she cannot sign in here when it would not.
    auto probing = reset_pending(state, form, candidate);
    auto pending = co_await std::move(probing);
    if (!pending) co_return std::move(pending.error());
    if (*pending) {
      auto judging = admits_once_reset(state, **pending, candidate, *snapshot, target);
      auto admits = co_await std::move(judging);
      if (!admits) co_return std::move(admits.error());
      if (*admits) co_return sign_in_again(state, form, 403, kResetAbove);
      co_return refused_admission(state, form, target, 403);
    }
  }
  co_return invalid_credentials(state, form);
}

}  // namespace kavro::auth_server::authorize
