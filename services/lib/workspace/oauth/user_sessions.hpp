#pragma once
// Signed-in users of module databases: which database a module address
// names, the password sign-in that makes a UserSession, the private
// credential check of the browser login, the session of a request's bearer
// token, and signing a sealed session's credential in again (refresh and
// browser sign-in). Failures are HTTP statuses handlers answer with: 401 a
// refusal (never logged), 403 a person the database holds away for a while
// (with its words), 503 a fault of the database or the registry.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "http/header_map.hpp"
#include "oauth/authorization_state.hpp"
#include "oauth/session_authority.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

struct ServedModule {
  db::DbClient database;  // the module's system connection at the stage
  std::string module;
};

// Why a password sign-in gave no session: the HTTP status a handler answers
// with (401 a refusal, 503 a fault), and for a person the database holds
// away after a request of hers ended it (403) the words she is told, which
// say until when and why (db::account_hold_words). Made from a status where
// a step gives only one; compares equal to its status.
struct SignInFailure {
  int status = 401;
  std::string held;

  SignInFailure(int refused_with) : status(refused_with) {}  // NOLINT(google-explicit-constructor)
  SignInFailure(int refused_with, std::string words) : status(refused_with), held(std::move(words)) {}
  friend bool operator==(const SignInFailure& failure, int refused_with) { return failure.status == refused_with; }
};
// "403: <the database's words>", or the status alone, for a log or a test.
std::ostream& operator<<(std::ostream& out, const SignInFailure& failure);

struct PrivateCredentialMatch {
  bool ok = false;
  bool must_reset = false;
  std::optional<std::string> subject;
};

// 503 (logged) for an invalid stage, an address the registry does not
// resolve or that names no live module, or a module database that cannot
// be opened.
[[nodiscard]] boost::asio::awaitable<std::expected<ServedModule, int>> resolve_served_module(
    const AuthorizationState& state, std::string_view address);
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, int>> served_module_database(
    const AuthorizationState& state, std::string_view address);

// On a per-module endpoint its module (a requested address must equal it,
// else 401); otherwise the root client, or the requested module's database.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, int>> requested_module_database(
    const AuthorizationState& state, std::optional<std::string_view> requested);

// A session with cred {user, email, password} and the database token of
// the record sign-in; 401 for a refused sign-in, a disabled or reset-pending
// account, an invalid or refusing home; 403 with the database's words for a
// person it holds away (logged, WARN); 503 for faults.
[[nodiscard]] boost::asio::awaitable<std::expected<sealing::UserSession, SignInFailure>> sign_in_user(
    const AuthorizationState& state, std::string_view email, std::string_view password,
    std::optional<std::string_view> requested);
[[nodiscard]] boost::asio::awaitable<std::expected<sealing::UserSession, SignInFailure>> sign_in_record_user(
    const AuthorizationState& state, const db::DbClient& database, std::string_view email, std::string_view password,
    std::optional<std::string> module);

// fn::match_private_credential read leniently; 503 when the query fails.
[[nodiscard]] boost::asio::awaitable<std::expected<PrivateCredentialMatch, int>> check_private_credential(
    const AuthorizationState& state, std::string_view email, std::string_view password,
    std::optional<std::string_view> requested);

// The bearer token's session before its account is looked at: a token of
// this service that opens (see open_bearer_access_token), bound to its app
// target's module header when it has one; 401 otherwise.
[[nodiscard]] std::expected<sealing::UserSession, int> bearer_request_session(const AuthorizationState& state,
                                                                              const http::HeaderMap& headers);

// bearer_request_session's session, revalidated against its user row
// (check_session_authority).
[[nodiscard]] boost::asio::awaitable<std::expected<sealing::UserSession, int>> user_session_from_request(
    const AuthorizationState& state, const http::HeaderMap& headers);

// Signs the session's credential in again and rechecks the account; on
// Confirmed the session's email, is_admin and surreal_token are refreshed.
// A person the database holds away for a while is kLookupFailed: her
// credential holds, and is tried again once the hold is over.
[[nodiscard]] boost::asio::awaitable<AuthorityCheck> re_sign_in_session(const AuthorizationState& state,
                                                                        sealing::UserSession& session);

struct BrowserCredentialFailure {
  bool lookup_failed = false;
};

// The session of a browser sign-in token (never one with an audit origin,
// caller module or app target), signed in again. With a binding, only a
// token sealed for that binding opens; the text it views must outlive the
// await.
[[nodiscard]] boost::asio::awaitable<std::expected<sealing::UserSession, BrowserCredentialFailure>>
session_from_browser_credential(const AuthorizationState& state, std::string_view presented,
                                std::optional<std::string_view> binding = std::nullopt);

}  // namespace kavro::oauth
