#pragma once
// Whether a signed-in session still stands: its user row (enabled, no
// pending password reset, the same key epoch) and, for an account linked to
// a home account elsewhere, that home row too. Every bearer request and
// every re-sign-in passes through here, so a raised key_epoch, a disabled
// account or a changed home ends its sessions at their next use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/statement_outcomes.hpp"
#include "error/lib_error.hpp"
#include "oauth/authorization_state.hpp"
#include "oauth/user_auth_row.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

enum class AuthorityCheck { kDenied, kLookupFailed, kConfirmed };

// The home of a linked account: a subject ("user:<id>") in the root module
// (no module) or in the module with this key.
struct LinkedHome {
  std::string subject;
  std::optional<std::string> module;
  bool operator==(const LinkedHome&) const = default;
};
struct LocalAccount {
  bool operator==(const LocalAccount&) const = default;
};
struct InvalidHome {
  bool operator==(const InvalidHome&) const = default;
};
using HomeSubject = std::variant<LocalAccount, LinkedHome, InvalidHome>;

// Reads a root_subject (white space around it ignored) for an account of
// `account_module` (absent for the root module): nothing, empty or "NONE" is
// local; "user:<id>" (no "@" in the id) is the root module's account, local
// for an account of the root itself; "<module key>@<uuid>/user:<id>" is that
// module's account, local when the key is the account's own module.
// Anything else is invalid.
[[nodiscard]] HomeSubject parse_home_subject(std::optional<std::string_view> root_subject,
                                             std::optional<std::string_view> account_module);

// The row of "user:<token>" without (auth) or with (authority) root_subject;
// nothing for another subject form (no query) or a missing row.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<UserAuthRow>, error::LibError>> load_user_auth_row(
    const db::DbClient& database, std::string_view subject);
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<UserAuthRow>, error::LibError>>
load_user_authority_row(const db::DbClient& database, std::string_view subject);

// Confirmed for a local account, or when the home row is enabled, without a
// pending reset and at the session's home_key_epoch; LookupFailed when the
// home database or row cannot be read; Denied otherwise.
[[nodiscard]] boost::asio::awaitable<AuthorityCheck> check_linked_home(const AuthorizationState& state,
                                                                       const sealing::UserSession& session,
                                                                       std::optional<std::string> root_subject);

// Statements a later step of the same request needs, sent in the request
// of the bearer check's row read instead of a request of their own: with
// the service's rights in the root's database, `$user` bound as the check
// binds it, each judged alone. Sent only for a session of the root whose
// subject's token is `user`.
struct ReadsBeside {
  std::string sql;
  std::string user;
  // Filled when they were sent: the request's failure or each outcome.
  std::optional<std::expected<std::vector<db::StatementOutcome>, error::LibError>> outcomes;
};

// The session with email and is_admin refreshed from its row, or 401 (other
// module than the endpoint's, invalid module, missing row, disabled,
// reset pending, changed key_epoch, revoked or retired grant, refused home) or 503 (a database or
// registry fault; a served-module status is passed on). `beside` goes with
// the row's read where it can (ReadsBeside).
[[nodiscard]] boost::asio::awaitable<std::expected<sealing::UserSession, int>> check_session_authority(
    const AuthorizationState& state, sealing::UserSession session, ReadsBeside* beside = nullptr);

// The session's module passes the module-key check unchanged.
[[nodiscard]] bool valid_module_key(std::string_view module);

}  // namespace kavro::oauth
