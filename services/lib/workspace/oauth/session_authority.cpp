/*
 * Decides whether a session may still act by reading its account's row again instead of relying on
 * what the session recorded. check_session_authority chooses the root's or the module's database,
 * compares the row with the session and passes the row's root_subject to check_linked_home, which
 * reads a second row if the account is linked elsewhere. A mismatch ends in kUnauthorized and a
 * failed row read in kUnavailable, so a fault is not taken for consent. Both steps read through
 * load_row, but the grant flag and the statements beside belong to the first.
 */
#include "oauth/session_authority.hpp"

#include "db/connection.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "oauth/detail/refusal_status.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/user_sessions.hpp"
#include "registry/registry_snapshot.hpp"
#include "registry/user_subject.hpp"
#include "text/utf8.hpp"

namespace kavro::oauth {
namespace {

using detail::kUnauthorized;
using detail::kUnavailable;

// Used for the home account of a link. It leaves out root_subject, so a link is followed one step
// and no further. FROM ONLY yields a single object instead of an array, and no value for a missing
// record.
constexpr std::string_view kAuthRowStatement =
    "RETURN SELECT id, email, is_admin, enabled, must_reset_password, key_epoch FROM ONLY type::record('user', "
    "$user);";
constexpr std::string_view kAuthorityRowStatement =
    "RETURN SELECT id, email, is_admin, enabled, must_reset_password, key_epoch, root_subject FROM ONLY "
    "type::record('user', $user);";

// The same row with whether the token's grant has been revoked or retired,
// read in the one request the bearer check makes anyway.
constexpr std::string_view kGrantAuthorityRowStatement =
    "RETURN SELECT id, email, is_admin, enabled, must_reset_password, key_epoch, root_subject, "
    "record::exists(type::record('refresh_revocation', $grant)) AS grant_revoked FROM ONLY type::record('user', "
    "$user);";

bool is_root_module(std::optional<std::string_view> module) { return !module || *module == kRegistryRootKey; }

// A user record id in any spelling of the database's ("user:⟨0abc⟩").
bool plain_user_subject(std::string_view text) { return registry::user_subject_token(text).has_value(); }

// The row statement's value, with `beside` sent after it in the same
// request when it binds `$user` alike.
boost::asio::awaitable<std::expected<json::Value, error::LibError>> row_with_beside(db::QueryBindings bindings,
                                                                                    std::string_view id,
                                                                                    ReadsBeside* beside) {
  // Statements meant for another user cannot share the $user binding, so the row is read alone and
  // beside->outcomes is left untouched.
  if (beside == nullptr || beside->user != id) {
    auto alone = co_await db::query_statement(std::move(bindings));
    co_return alone;
  }
  // The row statement stays first because its answer is taken from the front below. The joined
  // text needs a new QueryBindings, so the bindings already made, $user and possibly $grant, are
  // moved over to it.
  std::string text = bindings.take_text();
  text += '\n';
  text += beside->sql;
  db::QueryBindings both(bindings.client(), std::move(text));
  for (auto& [name, value] : bindings.take_bindings()) both.bind(name, std::move(value));
  auto answers = co_await db::query_each(std::move(both));
  if (!answers) {
    // One failed request fails both readers: the error is copied for beside before it is moved
    // into the result.
    beside->outcomes = std::unexpected(answers.error());
    co_return std::unexpected(std::move(answers.error()));
  }
  if (answers->empty()) co_return std::unexpected(error::LibError::db("the row read returned no statement results"));
  auto row = std::move(answers->front());
  // Without the row's answer, the outcomes line up with the statements in beside->sql, the first
  // at index 0.
  answers->erase(answers->begin());
  beside->outcomes = std::move(*answers);
  co_return row;
}

boost::asio::awaitable<std::expected<std::optional<UserAuthRow>, error::LibError>> load_row(
    const db::DbClient& database, std::string_view subject, std::string_view statement, bool with_root_subject,
    std::optional<std::string_view> grant_hash = std::nullopt, ReadsBeside* beside = nullptr) {
  auto id = registry::user_subject_token(subject);
  // A subject that is not a user record id gives the same result as a missing account, without a
  // request.
  if (!id) co_return std::nullopt;
  // A grant replaces the given statement with the one that also reads grant_revoked; the given one
  // is kept for the fallback below.
  db::QueryBindings bindings(database, std::string(grant_hash ? kGrantAuthorityRowStatement : statement));
  bindings.bind("user", *id);
  if (grant_hash) bindings.bind("grant", *grant_hash);
  auto value = co_await row_with_beside(std::move(bindings), *id, beside);
  // Without the table no grant has been revoked yet.
  if (!value && grant_hash && is_missing_refresh_revocation(value.error())) {
    // The second read sends the row statement alone. The statements beside are not repeated, and
    // their outcomes stay as the first request left them.
    value = co_await db::query_statement(db::QueryBindings(database, std::string(statement)).bind("user", *id));
    // The plain statement returns no grant_revoked, so the test for that field further down must
    // not run.
    grant_hash.reset();
  }
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (value->is_null()) co_return std::nullopt;
  auto row = read_user_auth_row(*value);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  if (with_root_subject) {
    auto root = read_root_subject(*value);
    if (!root) co_return std::unexpected(std::move(root.error()));
    (*row)->root_subject = std::move(*root);
  }
  if (grant_hash) {
    // A missing or non-boolean flag is an error and does not count as false, so a grant whose
    // state cannot be read is not accepted.
    const auto* revoked = value->find("grant_revoked");
    if (revoked == nullptr || !revoked->is_bool()) {
      co_return std::unexpected(error::LibError::db("grant state is invalid"));
    }
    (*row)->grant_revoked = revoked->as_bool();
  }
  co_return std::move(*row);
}

}  // namespace

// The round trip refuses an address that parses but is spelled differently from its parsed text.
// One module therefore has one key, and keys can be compared as plain strings, as the functions
// below do.
bool valid_module_key(std::string_view module) {
  auto id = module::parse_module_address(module);
  return id && id->text() == module;
}

// Blank text or "NONE" means a local account, a bare user id an account in the root, and
// "key@incarnation/subject" an account in a module. Text that fits none of these is InvalidHome
// and not LocalAccount, so a damaged link is denied instead of being ignored.
HomeSubject parse_home_subject(std::optional<std::string_view> root_subject,
                               std::optional<std::string_view> account_module) {
  if (!root_subject) return LocalAccount{};
  const auto text = text::trim_unicode(*root_subject);
  if (text.empty() || text == "NONE") return LocalAccount{};
  if (plain_user_subject(text)) {
    // A bare user id in the root's own database points back into that database, so there is no
    // second account to check.
    if (is_root_module(account_module)) return LocalAccount{};
    return LinkedHome{std::string(text), std::nullopt};
  }
  const auto at = text.find('@');
  if (at == std::string_view::npos) return InvalidHome{};
  // Searched from behind the "@", so a slash inside the key would not end it.
  const auto slash = text.find('/', at + 1);
  if (slash == std::string_view::npos) return InvalidHome{};
  // For "k@u/s", at is 1 and slash is 3: the key is "k", the incarnation has 3 - 1 - 1 = 1
  // character, "u", and the subject is "s".
  const auto key = text.substr(0, at);
  const auto incarnation = text.substr(at + 1, slash - at - 1);
  const auto subject = text.substr(slash + 1);
  if (!valid_module_key(key) || !registry::canonical_uuid(incarnation)) return InvalidHome{};
  if (!plain_user_subject(subject)) return InvalidHome{};
  // A link that names the account's own module needs no second lookup.
  if (account_module && *account_module == key) return LocalAccount{};
  return LinkedHome{std::string(subject), std::string(key)};
}

boost::asio::awaitable<std::expected<std::optional<UserAuthRow>, error::LibError>> load_user_auth_row(
    const db::DbClient& database, std::string_view subject) {
  auto row = co_await load_row(database, subject, kAuthRowStatement, false);
  co_return row;
}

boost::asio::awaitable<std::expected<std::optional<UserAuthRow>, error::LibError>> load_user_authority_row(
    const db::DbClient& database, std::string_view subject) {
  auto row = co_await load_row(database, subject, kAuthorityRowStatement, true);
  co_return row;
}

// root_subject is taken by value, so it lives in the coroutine frame and the view parsed from it
// outlasts this call's first suspension. session is a reference and must outlive the whole wait.
boost::asio::awaitable<AuthorityCheck> check_linked_home(const AuthorizationState& state,
                                                         const sealing::UserSession& session,
                                                         std::optional<std::string> root_subject) {
  std::optional<std::string_view> module;
  if (session.module) module = *session.module;
  std::optional<std::string_view> subject;
  if (root_subject) subject = *root_subject;
  const auto home = parse_home_subject(subject, module);
  if (std::holds_alternative<InvalidHome>(home)) co_return AuthorityCheck::kDenied;
  if (std::holds_alternative<LocalAccount>(home)) co_return AuthorityCheck::kConfirmed;
  const auto& linked = std::get<LinkedHome>(home);
  // A session made while the account was local stops once it is linked.
  if (!session.home_key_epoch) co_return AuthorityCheck::kDenied;
  db::DbClient database = state.root_client;
  if (linked.module) {
    auto served = co_await served_module_database(state, *linked.module);
    if (!served) {
      // A server error says nothing about the account, so it is reported as a failed lookup;
      // another status counts as a refusal.
      co_return http::is_server_error(served.error()) ? AuthorityCheck::kLookupFailed : AuthorityCheck::kDenied;
    }
    database = std::move(*served);
  }
  auto row = co_await load_user_auth_row(database, linked.subject);
  if (!row) co_return AuthorityCheck::kLookupFailed;
  if (!*row) co_return AuthorityCheck::kDenied;
  const auto& r = **row;
  // The epoch must be equal, so a change at the home account ends the session even if the local
  // row is unchanged.
  if (!r.enabled || r.must_reset_password || r.key_epoch != *session.home_key_epoch) co_return AuthorityCheck::kDenied;
  co_return AuthorityCheck::kConfirmed;
}

boost::asio::awaitable<std::expected<sealing::UserSession, int>> check_session_authority(
    const AuthorizationState& state, sealing::UserSession session, ReadsBeside* beside) {
  // A state bound to one module refuses sessions of other modules, and those without a module,
  // before any database is opened.
  if (state.served_module && (!session.module || *session.module != *state.served_module)) {
    co_return std::unexpected(kUnauthorized);
  }
  if (session.module && !valid_module_key(*session.module)) co_return std::unexpected(kUnauthorized);
  db::DbClient database = state.root_client;
  if (session.module) {
    auto served = co_await served_module_database(state, *session.module);
    if (!served) co_return std::unexpected(served.error());
    database = std::move(*served);
  }
  const auto grant_hash =
      session.grant ? std::optional<std::string>(grant_revocation_hash(*session.grant)) : std::nullopt;
  // Only the root's database holds what the statements beside read.
  ReadsBeside* with = session.module ? nullptr : beside;
  auto row = co_await load_row(database, session.subject, kAuthorityRowStatement, true, grant_hash, with);
  if (!row) {
    // The cause goes to the log, while the caller receives just the status.
    log::warn(kSessionLogTarget, "MCP session authority lookup failed",
              {{"error", row.error().text()}, {"subject", session.subject}});
    co_return std::unexpected(kUnavailable);
  }
  if (!*row) co_return std::unexpected(kUnauthorized);
  auto& r = **row;
  // These cases share the status of an unknown account, so the answer does not tell them apart. A
  // session made at key epoch 3 is refused once the row holds 4.
  if (!r.enabled || r.must_reset_password || r.key_epoch != session.key_epoch || r.grant_revoked) {
    co_return std::unexpected(kUnauthorized);
  }
  // Named before the co_await: g++ 12 destroys a class-type temporary of a
  // co_await expression twice.
  auto checking = check_linked_home(state, session, std::move(r.root_subject));
  const auto home = co_await std::move(checking);
  if (home == AuthorityCheck::kDenied) co_return std::unexpected(kUnauthorized);
  if (home == AuthorityCheck::kLookupFailed) co_return std::unexpected(kUnavailable);
  // Copied after both checks have passed, so a changed address or admin right takes effect at the
  // next check without a new sign-in. For a linked account they come from the local row, not from
  // the home account.
  session.email = std::move(r.email);
  session.is_admin = r.is_admin;
  co_return session;
}

}  // namespace kavro::oauth
