#pragma once
// The refresh bookkeeping of a grant's module database: rotation rows and
// revocation rows, both keyed by the SHA-256 of a credential (never the
// credential itself), the database they live in, and reading, revoking and
// pruning them. Both tables deny record users everything, so these rows are
// read and written only through the module's system connection. A table or
// field that the live schema lacks is defined on demand, once per call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "oauth/authorization_state.hpp"
#include "sealing/user_session.hpp"

namespace kavro::oauth {

// kInvalidGrant: the credential or its grant is refused. kUnavailable: a
// fault of the database or the session machinery, worth retrying.
enum class RefreshRotationError { kInvalidGrant, kUnavailable };

[[nodiscard]] std::string_view to_string(RefreshRotationError error);

struct RotationRow {
  std::string successor_hash;
  std::optional<std::string> successor;  // the sealed successor while it is the active grant
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> rotated_at;
};

// The definitions applied when a table or field is missing.
extern const std::string_view kRefreshRevocationSchemaText;
extern const std::string_view kRefreshRotationSchemaText;
extern const std::string_view kRotatedAtFieldText;

// Lower-case hexadecimal SHA-256 of the credential text.
[[nodiscard]] std::string credential_hash(std::string_view credential);

// A refused sign-in is kInvalidGrant, every other database fault kUnavailable.
[[nodiscard]] RefreshRotationError classify_refresh_fault(const error::LibError& error);
// 500 to 599 kUnavailable, any other status kInvalidGrant.
[[nodiscard]] RefreshRotationError classify_refresh_status(int status);

// The system connection of the grant's served module (module-key check, the
// per-module endpoint's rule), classified.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, RefreshRotationError>> open_grant_module_session(
    const AuthorizationState& state, const sealing::UserSession& grant);

[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> select_rotation_row(
    const db::DbClient& database, std::string_view hash);

// The row, nothing (no row, or no table), or a classified fault; a missing
// rotated_at field is defined and the read repeated once.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<RotationRow>, RefreshRotationError>> load_rotation_row(
    const db::DbClient& database, std::string_view hash);
// Decodes the value of select_rotation_row; kUnavailable for another shape.
[[nodiscard]] std::expected<std::optional<RotationRow>, RefreshRotationError> decode_rotation_row(
    const json::Value& value);

[[nodiscard]] boost::asio::awaitable<std::expected<void, RefreshRotationError>> define_rotated_at_field(
    const db::DbClient& database);

// The revocation row of a whole grant lives beside those of credentials,
// keyed by the SHA-256 of the grant id (never a credential's text).
[[nodiscard]] std::string grant_revocation_hash(std::string_view grant);

// Retires the session's grant until every token it can have issued has
// expired, its database tokens at once, and wakes `state.ended_grants`;
// nothing to do for a session without a grant. Classified.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RefreshRotationError>> record_grant_revocation(
    const AuthorizationState& state, const db::DbClient& database, const sealing::UserSession& grant);

// Whether a revocation row exists for the credential or for its grant (no
// table: false).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, RefreshRotationError>> is_refresh_revoked(
    const AuthorizationState& state, const sealing::UserSession& grant, std::string_view credential);

// Whether a revocation row exists for the session's grant (no grant, or no
// table: false).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, RefreshRotationError>> is_grant_revoked(
    const AuthorizationState& state, const sealing::UserSession& grant);

// The UPSERT; a write that changed no row (a connection without the right
// to write it) is LibError::Db "refresh revocation was not written".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> upsert_refresh_revocation(
    const db::DbClient& database, std::string_view hash, std::int64_t expires);

// The UPSERT, defining the table first when it is missing; classified.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RefreshRotationError>> record_refresh_revocation(
    const db::DbClient& database, std::string_view hash, std::int64_t expires);

// Deletes both tables' rows expired at `now` (missing tables ignored, other
// failures logged as "expired refresh rows were not pruned"). Never fails.
boost::asio::awaitable<void> prune_expired_refresh_rows(const db::DbClient& database);
boost::asio::awaitable<void> prune_expired_refresh_rows(const db::DbClient& database, std::int64_t now);

// The grant's account signed in again and checked, then the connection to
// write its refresh rows with (the module's system connection). A status:
// 401 for a refused account, 503 for faults.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, int>> verify_grant_account(
    const AuthorizationState& state, sealing::UserSession grant);

}  // namespace kavro::oauth
