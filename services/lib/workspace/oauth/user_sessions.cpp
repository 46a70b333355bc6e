/*
 * Signs people in with a password, rebuilds sessions from bearer tokens and browser credentials,
 * and finds the database each of them belongs to. A first sign-in runs the database's record
 * sign-in, reads the account row and any home row, and records their key epochs in the session.
 * Later uses compare those epochs with the rows again, through check_session_authority or
 * re_sign_in_session. Throughout, a refusal of the person is kept apart from a fault in a lookup,
 * so an outage is not answered as a wrong password.
 */
#include "oauth/user_sessions.hpp"

#include <ostream>
#include <vector>

#include "db/account_hold.hpp"
#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "db/record_signin_identity.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "oauth/detail/refusal_status.hpp"
#include "oauth/header_value.hpp"
#include "oauth/resource.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_auth_row.hpp"
#include "registry/registry_address.hpp"
#include "registry/user_subject.hpp"
#include "sealing/session_token.hpp"
#include "text/utf8.hpp"

namespace kavro::oauth {
namespace {

using detail::kUnauthorized;
using detail::kUnavailable;
// A person the database holds away: her password was right.
constexpr int kHeld = 403;
// Passed to the record sign-in and also stored in the session's credential, so re_sign_in_session
// later signs in through the same access.
constexpr std::string_view kUserAccess = "user";

// The kind is tested as well as the text, so an error of another kind that happens to contain the
// same words still counts as a fault.
bool is_refusal(const error::LibError& e) {
  return e.is(error::LibError::Kind::kDb) && is_record_signin_refusal(e.text());
}

// Empty parts are kept: "a/b" gives "a" and "b", "a/" gives "a" and "", and an empty address gives
// one empty segment. The registry lookup therefore sees a stray slash instead of having it
// silently dropped.
std::vector<std::string> address_segments(std::string_view address) {
  std::vector<std::string> out;
  while (true) {
    const auto slash = address.find('/');
    out.emplace_back(address.substr(0, slash));
    if (slash == std::string_view::npos) break;
    address.remove_prefix(slash + 1);
  }
  return out;
}

// The home account of a linked session must still be able to sign in.
bool home_row_usable(const UserAuthRow& row) { return row.enabled && !row.must_reset_password; }

}  // namespace

// Goes from the stage to a walk of the registry in the root's database, and from there to a system
// connection to the module found. Each failure on the way gives kUnavailable, since none of them
// says anything about the person's credential.
boost::asio::awaitable<std::expected<ServedModule, int>> resolve_served_module(const AuthorizationState& state,
                                                                               std::string_view address) {
  auto stage = module::parse_address_token(text::trim_unicode(state.stage()), "stage");
  if (!stage) {
    log::warn(kSessionLogTarget, "OAuth served-module stage is invalid", {{"error", stage.error().text()}});
    co_return std::unexpected(kUnavailable);
  }
  // Arguments named before the co_await: g++ 12 can destroy a class-type
  // temporary of a co_await expression twice.
  module::ModuleId root{std::string(kRegistryRootKey)};
  auto segments = address_segments(address);
  auto resolved = co_await registry::resolve_registry_path(std::move(root), state.root_client, std::move(segments));
  if (!resolved) {
    log::warn(kSessionLogTarget, "OAuth module address did not resolve",
              {{"error", resolved.error().text()}, {"requested", std::string(address)}});
    co_return std::unexpected(kUnavailable);
  }
  if (!*resolved) {
    log::warn(kSessionLogTarget, "OAuth module address is not a live registry id or key path",
              {{"requested", std::string(address)}});
    co_return std::unexpected(kUnavailable);
  }
  // This is the id the registry resolved, not the spelling that was asked for. It is returned
  // beside the connection so that sign_in_user can store it in the session.
  std::string module = (*resolved)->text();
  auto database = co_await db::module_system_connection(state.settings, module, *stage);
  if (!database) {
    log_user_auth_query_failure(database.error());
    co_return std::unexpected(kUnavailable);
  }
  co_return ServedModule{std::move(*database), std::move(module)};
}

boost::asio::awaitable<std::expected<db::DbClient, int>> served_module_database(const AuthorizationState& state,
                                                                                std::string_view address) {
  auto served = co_await resolve_served_module(state, address);
  if (!served) co_return std::unexpected(served.error());
  co_return std::move(served->database);
}

// A server bound to one module refuses a request for another before any lookup, comparing the
// exact text, so another spelling of the same module is refused too. Without a binding, no request
// means the root's database.
boost::asio::awaitable<std::expected<db::DbClient, int>> requested_module_database(
    const AuthorizationState& state, std::optional<std::string_view> requested) {
  if (state.served_module) {
    if (requested && *requested != *state.served_module) co_return std::unexpected(kUnauthorized);
    auto database = co_await served_module_database(state, *state.served_module);
    co_return database;
  }
  if (!requested) co_return state.root_client;
  auto database = co_await served_module_database(state, *requested);
  co_return database;
}

std::ostream& operator<<(std::ostream& out, const SignInFailure& failure) {
  out << failure.status;
  if (!failure.held.empty()) out << ": " << failure.held;
  return out;
}

// The server's own module wins over an absent request and must equal a present one. A session
// signed in at the root carries no module, and re_sign_in_session relies on that to go back to the
// root's database.
boost::asio::awaitable<std::expected<sealing::UserSession, SignInFailure>> sign_in_user(
    const AuthorizationState& state, std::string_view email, std::string_view password,
    std::optional<std::string_view> requested) {
  std::optional<std::string_view> module = requested;
  if (state.served_module) {
    if (requested && *requested != *state.served_module) co_return std::unexpected(kUnauthorized);
    module = *state.served_module;
  }
  if (!module) {
    auto session = co_await sign_in_record_user(state, state.root_client, email, password, std::nullopt);
    co_return session;
  }
  auto served = co_await resolve_served_module(state, *module);
  if (!served) co_return std::unexpected(served.error());
  std::optional<std::string> served_id = served->module;
  auto session = co_await sign_in_record_user(state, served->database, email, password, std::move(served_id));
  co_return session;
}

// The password is tried first and the rows are read afterwards, so an account's state matters only
// once its password was right. The session is filled at the end, when the account and any home
// have passed, and a failure on the way returns no partly built session.
boost::asio::awaitable<std::expected<sealing::UserSession, SignInFailure>> sign_in_record_user(
    const AuthorizationState& state, const db::DbClient& database, std::string_view email, std::string_view password,
    std::optional<std::string> module) {
  auto identity = co_await db::record_signin_identity(database, kUserAccess, email, password);
  if (!identity) {
    // Only the right password reaches the hold, so its words tell no
    // stranger that the account exists.
    if (auto held = db::account_hold_refusal(identity.error().text())) {
      log::warn(kSessionLogTarget, "OAuth sign-in refused: the database holds this account away for a while",
                {{"namespace", database.ns}, {"database", database.database}, {"refusal", *held}});
      // Her words are until when and why; how an operator lets her in
      // sooner stays in the log.
      const auto hold = db::account_hold_of(identity.error().text());
      // When the hold cannot be read out of the error text, the refusal text itself is shown
      // instead.
      co_return std::unexpected(SignInFailure{kHeld, hold ? db::account_hold_words(*hold) : *held});
    }
    if (is_refusal(identity.error())) co_return std::unexpected(kUnauthorized);
    log_user_auth_query_failure(identity.error());
    co_return std::unexpected(kUnavailable);
  }
  // These are references into `identity`, not copies. Both are moved into the session at the end,
  // so nothing after those moves may read them.
  auto& [subject, token] = *identity;
  auto row = co_await load_user_auth_row(database, subject);
  if (!row) {
    log_user_auth_query_failure(row.error());
    co_return std::unexpected(kUnavailable);
  }
  if (!*row) {
    // The password matched, so the account exists: a row this code cannot
    // read is a fault to look into, not a wrong password.
    log::warn(kSessionLogTarget, "OAuth sign-in found no readable account row for the signed-in subject",
              {{"subject", subject}});
    co_return std::unexpected(kUnavailable);
  }
  // Answered like a wrong password, so the caller is not told that the account is disabled or
  // waiting for a reset.
  if (!(*row)->enabled || (*row)->must_reset_password) co_return std::unexpected(kUnauthorized);

  std::optional<std::string> root_subject;
  // load_user_auth_row leaves root_subject out, so it takes a query of its own. A failure must
  // stop the sign-in here: going on without the value would treat a linked account as local and
  // skip the check of its home.
  if (auto id = registry::user_subject_token(subject)) {
    auto value = co_await db::query_statement(
        db::QueryBindings(database, "RETURN SELECT root_subject FROM ONLY type::record('user', $user);")
            .bind("user", *id));
    if (!value) {
      log_user_auth_query_failure(value.error());
      co_return std::unexpected(kUnavailable);
    }
    auto read = read_root_subject(*value);
    if (!read) {
      log_user_auth_query_failure(read.error());
      co_return std::unexpected(kUnavailable);
    }
    root_subject = std::move(*read);
  }

  // Both views point into root_subject and `module`, which must stay unmoved until the home is
  // parsed. The parsed home owns its strings, so `module` can be moved into the session later.
  std::optional<std::string_view> home_text;
  if (root_subject) home_text = *root_subject;
  std::optional<std::string_view> account_module;
  if (module) account_module = *module;
  const auto home = parse_home_subject(home_text, account_module);
  if (std::holds_alternative<InvalidHome>(home)) co_return std::unexpected(kUnauthorized);

  sealing::UserSession session;
  if (const auto* linked = std::get_if<LinkedHome>(&home)) {
    // Starts as the root's database and is replaced only when the home lies in a module.
    db::DbClient home_database = state.root_client;
    if (linked->module) {
      auto served = co_await served_module_database(state, *linked->module);
      if (!served) co_return std::unexpected(served.error());
      home_database = std::move(*served);
    }
    auto home_row = co_await load_user_auth_row(home_database, linked->subject);
    if (!home_row) {
      log_user_auth_query_failure(home_row.error());
      co_return std::unexpected(kUnavailable);
    }
    // A missing home row refuses the sign-in as a disabled one does: a linked account is only as
    // good as its home.
    if (!*home_row || !home_row_usable(**home_row)) co_return std::unexpected(kUnauthorized);
    // Kept for check_linked_home, which later refuses the session once the home's epoch has
    // changed. A local account leaves this field untouched.
    session.home_key_epoch = (*home_row)->key_epoch;
  }
  session.subject = std::move(subject);
  session.email = std::move((*row)->email);
  session.is_admin = (*row)->is_admin;
  session.key_epoch = (*row)->key_epoch;
  session.surreal_token = std::move(token);
  // The password stays with the session because re_sign_in_session needs it to sign in again.
  // issue_token_pair removes it from the access token.
  session.cred = sealing::SealedCred{std::string(kUserAccess), std::string(email), std::string(password)};
  session.module = std::move(module);
  co_return session;
}

// The comparison happens in a database function; the code here only reads its answer. Email and
// password are bound as parameters, so their text cannot become part of the statement.
boost::asio::awaitable<std::expected<PrivateCredentialMatch, int>> check_private_credential(
    const AuthorizationState& state, std::string_view email, std::string_view password,
    std::optional<std::string_view> requested) {
  auto database = co_await requested_module_database(state, requested);
  if (!database) co_return std::unexpected(database.error());
  auto value = co_await db::query_statement(
      db::QueryBindings(*database, "RETURN fn::match_private_credential($email, $password);")
          .bind("email", email)
          .bind("password", password));
  if (!value) {
    log_user_auth_query_failure(value.error());
    co_return std::unexpected(kUnavailable);
  }
  PrivateCredentialMatch match;
  // An answer that is no object gives the default match, not an error. In the same way, a field of
  // an unexpected type below keeps its default.
  if (!value->is_object()) co_return match;
  if (const auto* ok = value->find("ok"); ok != nullptr && ok->is_bool()) match.ok = ok->as_bool();
  if (const auto* reset = value->find("must_reset"); reset != nullptr && reset->is_bool()) {
    match.must_reset = reset->as_bool();
  }
  // The subject may come as text, which is kept as it stands, or as a record object such as tb
  // "user" and id "abc", which is spelled out by record_id_text. An id that is not text leaves the
  // subject unset.
  if (const auto* subject = value->find("subject"); subject != nullptr) {
    if (subject->is_string() && !subject->as_string().empty() && subject->as_string() != "NONE") {
      match.subject = subject->as_string();
    } else if (subject->is_object()) {
      const auto* tb = subject->find("tb");
      const auto* id = subject->find("id");
      if (tb != nullptr && id != nullptr && tb->is_string() && id->is_string()) {
        // Spelled so the record reads back whatever its key holds.
        match.subject = db::record_id_text(tb->as_string(), id->as_string());
      }
    }
  }
  co_return match;
}

// Checks only what the token and headers say and reads no row, so a disabled account still passes
// here; user_session_from_request adds that check.
std::expected<sealing::UserSession, int> bearer_request_session(const AuthorizationState& state,
                                                                const http::HeaderMap& headers) {
  auto session = open_bearer_access_token(state, headers);
  if (!session) return std::unexpected(session.error());
  // A token issued for an app target works only when the request names the same module, byte for
  // byte. Without a target the header is not looked at.
  if (session->app_target) {
    auto header = headers.get("kavro-module");
    if (!header) return std::unexpected(kUnauthorized);
    if (!is_visible_header_value(*header) || *header != session->app_target->module) {
      return std::unexpected(kUnauthorized);
    }
  }
  return session;
}

boost::asio::awaitable<std::expected<sealing::UserSession, int>> user_session_from_request(
    const AuthorizationState& state, const http::HeaderMap& headers) {
  auto session = bearer_request_session(state, headers);
  if (!session) co_return std::unexpected(session.error());
  auto checked = co_await check_session_authority(state, std::move(*session));
  co_return checked;
}

// The session is changed only after the last check, so on kDenied or kLookupFailed the caller's
// copy is as it was. On success it carries the fresh email, admin flag and database token, while
// its subject, key epoch and grant stay the same.
boost::asio::awaitable<AuthorityCheck> re_sign_in_session(const AuthorizationState& state,
                                                          sealing::UserSession& session) {
  if (!session.cred) co_return AuthorityCheck::kDenied;
  db::DbClient database = state.root_client;
  if (session.module) {
    if (!valid_module_key(*session.module)) co_return AuthorityCheck::kDenied;
    auto served = co_await served_module_database(state, *session.module);
    if (!served) {
      // A server error means the database could not be reached, not that the person was refused,
      // so the caller can try again later.
      co_return http::is_server_error(served.error()) ? AuthorityCheck::kLookupFailed : AuthorityCheck::kDenied;
    }
    database = std::move(*served);
  }
  auto identity =
      co_await db::record_signin_identity(database, session.cred->access, session.cred->email, session.cred->password);
  if (!identity) {
    // A person the database holds away for a while keeps her sign-in (a
    // refresh is asked for again later), as her credential still holds.
    if (db::account_hold_refusal(identity.error().text())) co_return AuthorityCheck::kLookupFailed;
    co_return is_refusal(identity.error()) ? AuthorityCheck::kDenied : AuthorityCheck::kLookupFailed;
  }
  // An email can come to belong to another record. Even with a working password, the session must
  // not pass to a different subject.
  if (identity->first != session.subject) co_return AuthorityCheck::kDenied;
  // The authority reader is used because it also fills root_subject, which the home check below
  // needs.
  auto row = co_await load_user_authority_row(database, session.subject);
  if (!row) co_return is_refusal(row.error()) ? AuthorityCheck::kDenied : AuthorityCheck::kLookupFailed;
  if (!*row) co_return AuthorityCheck::kDenied;
  auto& r = **row;
  // The epochs must be equal: a session from epoch 3 is denied once the row says 4. This is what
  // makes raising key_epoch end older sessions, even when the password still works.
  if (!r.enabled || r.must_reset_password || r.key_epoch != session.key_epoch) co_return AuthorityCheck::kDenied;
  // Named before the co_await: g++ 12 destroys a class-type temporary of a
  // co_await expression twice.
  auto checking = check_linked_home(state, session, std::move(r.root_subject));
  const auto home = co_await std::move(checking);
  // Handed on unchanged, so an unreadable home stays kLookupFailed and is not turned into a
  // refusal.
  if (home != AuthorityCheck::kConfirmed) co_return home;
  session.email = std::move(r.email);
  session.is_admin = r.is_admin;
  session.surreal_token = std::move(identity->second);
  co_return AuthorityCheck::kConfirmed;
}

// Opens the credential as the browser kind, with the resource address as audience and scope, so a
// refresh token does not pass in its place. The stored password is then tried again before the
// session is returned, so opening the seal is not enough.
boost::asio::awaitable<std::expected<sealing::UserSession, BrowserCredentialFailure>> session_from_browser_credential(
    const AuthorizationState& state, std::string_view presented, std::optional<std::string_view> binding) {
  const auto resource = mcp_resource_address(state.public_origin);
  auto opened = sealing::open_refresh_credential(state.sealing_key, presented, sealing::SealedKind::kBrowser, resource,
                                                 resource, binding);
  if (!opened) co_return std::unexpected(BrowserCredentialFailure{});
  auto& session = opened->session;
  // Sessions that carry an audit origin, a calling module or an app target are refused here before
  // any database work.
  if (session.audit_origin || session.caller_module || session.app_target) {
    co_return std::unexpected(BrowserCredentialFailure{});
  }
  const auto check = co_await re_sign_in_session(state, session);
  if (check == AuthorityCheck::kConfirmed) co_return std::move(session);
  // The flag is true only for kLookupFailed, which lets the caller tell a passing fault from a
  // credential that no longer holds.
  co_return std::unexpected(BrowserCredentialFailure{check == AuthorityCheck::kLookupFailed});
}

}  // namespace kavro::oauth
