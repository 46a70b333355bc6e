#pragma once
// A module database's own accounts: whether a user reference ("user:<token>")
// names an active local user, the user's profile, and the administrator flag.
// One read-only statement each, through a client already opened on the
// module's database; the token is bound, never spliced.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::registry {

// Succeeds for an enabled user without a pending password reset whose id is
// byte for byte the reference. MissingUserProjection (not a user reference,
// no such user), InactivePrincipal, or TargetPrincipalLookupFailed (query
// failed, id unreadable or "local user lookup returned `{id}` for `{ref}`").
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> lookup_local_user(
    const db::DbClient& client, std::string_view user);

// The row {name, email, timezone, enabled, must_reset_password, is_admin} of
// an active user. InactivePrincipal for anything but an active user;
// TargetPrincipalLookupFailed when the query fails.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, module::ModuleSubstrateError>> load_local_user(
    const db::DbClient& client, std::string_view user);

// The row when `is_admin` is the boolean true, nothing otherwise; the
// failures of load_local_user.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<json::Value>, module::ModuleSubstrateError>>
load_user_is_admin(const db::DbClient& client, std::string_view user);

// The statement of load_local_user (binding `user`: the record token), and
// its answer judged as load_local_user and load_user_is_admin judge it, for
// a caller that sends it beside other statements in one request.
extern const std::string_view kLoadLocalUserQuery;
[[nodiscard]] std::expected<json::Value, module::ModuleSubstrateError> judge_local_user(
    std::expected<json::Value, error::LibError> row);
[[nodiscard]] std::expected<std::optional<json::Value>, module::ModuleSubstrateError> judge_user_is_admin(
    std::expected<json::Value, error::LibError> row);

}  // namespace kavro::registry
