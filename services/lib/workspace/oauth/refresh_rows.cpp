/*
 * Reads and writes the rows behind refresh rotation: revocation rows, which retire a credential or
 * a whole grant, and rotation rows, which link a credential to its successor. Record ids are
 * hashes, so a lookup needs the credential or grant id but the id does not reveal it. Tables are
 * defined on demand: a missing table reads as no row, and a revocation write defines its table and
 * tries once more. Database errors stay raw inside the select and upsert helpers, whose callers
 * look for a missing table or field before folding the rest into kInvalidGrant or kUnavailable.
 */
#include "oauth/refresh_rows.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "oauth/grant_database_token.hpp"
#include "oauth/session_authority.hpp"
#include "oauth/user_auth_row.hpp"
#include "oauth/user_sessions.hpp"
#include "sealing/sealed_claims.hpp"

namespace kavro::oauth {

// Applied by record_refresh_revocation when a write finds no table. Rows for whole grants live in
// this table too, under the hash of the grant id.
const std::string_view kRefreshRevocationSchemaText =
    "-- Retirement of already-issued refresh credentials. One row retires one\n"
    "-- credential; the record id is the SHA-256 of that credential, so the raw\n"
    "-- credential and any account field stay out of the database.\n"
    "DEFINE TABLE refresh_revocation TYPE NORMAL SCHEMAFULL\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE,\n"
    "\t\tFOR create, update, delete NONE\n"
    "\tCOMMENT 'retirement of one already-issued refresh credential; record id is its hash';\n"
    "\n"
    "DEFINE FIELD expires_at ON refresh_revocation TYPE int\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'unix expiry copied from the sealed grant';\n";

// A SCHEMAFULL table accepts only defined fields, so each field that the rotation statement sets
// needs a definition here. successor is optional because it is cleared once the credential it
// holds is rotated or retired.
const std::string_view kRefreshRotationSchemaText =
    "-- Rotations of refresh credentials. One row records that a credential was\n"
    "-- rotated; the record id is the SHA-256 of that credential, so a second\n"
    "-- presentation is recognised as reuse without storing the credential.\n"
    "DEFINE TABLE refresh_rotation TYPE NORMAL SCHEMAFULL\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE,\n"
    "\t\tFOR create, update, delete NONE\n"
    "\tCOMMENT 'rotation of one refresh credential; record id is its hash';\n"
    "\n"
    "DEFINE FIELD successor_hash ON refresh_rotation TYPE string\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'sha256 of the successor credential';\n"
    "\n"
    "DEFINE FIELD successor ON refresh_rotation TYPE option<string>\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'sealed successor while it remains the active grant';\n"
    "\n"
    "DEFINE FIELD expires_at ON refresh_rotation TYPE int\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'unix time after which this row no longer decides a live presentation; the later of the presented "
    "grant and the successor. Rows written before that rule store the successor expiry';\n"
    "\n"
    "DEFINE FIELD rotated_at ON refresh_rotation TYPE option<int>\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'unix time of this rotation; absent on rows written before it was recorded';\n";

// Repairs a table defined before this field existed. It repeats the last definition of the schema
// text above, and the two must stay alike. The option type keeps rows without the value valid.
const std::string_view kRotatedAtFieldText =
    "DEFINE FIELD rotated_at ON refresh_rotation TYPE option<int>\n"
    "\tPERMISSIONS\n"
    "\t\tFOR select NONE\n"
    "\t\tFOR create, update NONE\n"
    "\tCOMMENT 'unix time of this rotation; absent on rows written before it was recorded';\n";

namespace {

constexpr std::string_view kPruneWarning = "expired refresh rows were not pruned";

// An absent field and a value that is no whole number both give nullopt; the caller decides
// whether that is a fault, as for expires_at, or allowed, as for rotated_at.
std::optional<std::int64_t> whole_i64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}

// Whether either hash has a revocation row (no table: false).
boost::asio::awaitable<std::expected<bool, RefreshRotationError>> revocation_recorded(const db::DbClient& database,
                                                                                      std::string_view hash,
                                                                                      std::string_view grant_hash) {
  // One query asks for both rows, so either the credential's own retirement or that of its grant
  // is enough. The views must stay valid until the answer is in.
  auto asking =
      db::query_statement(db::QueryBindings(database,
                                            "RETURN record::exists(type::record('refresh_revocation', $hash)) OR "
                                            "record::exists(type::record('refresh_revocation', $grant));")
                              .bind("hash", hash)
                              .bind("grant", grant_hash));
  auto value = co_await std::move(asking);
  if (!value) {
    if (is_missing_refresh_revocation(value.error())) co_return false;
    co_return std::unexpected(classify_refresh_fault(value.error()));
  }
  // An answer that is not a boolean is a fault; reading it as false would let a revoked credential
  // pass.
  if (!value->is_bool()) co_return std::unexpected(RefreshRotationError::kUnavailable);
  co_return value->as_bool();
}

}  // namespace

// Values other than kInvalidGrant print as Unavailable.
std::string_view to_string(RefreshRotationError error) {
  return error == RefreshRotationError::kInvalidGrant ? "InvalidGrant" : "Unavailable";
}

// Gives 64 hex characters for input of any length. The result is the record id in both tables and
// the key of a rotation flight, so another hash or encoding would no longer find the rows already
// stored.
std::string credential_hash(std::string_view credential) { return crypto::sha256_hex(credential); }

// Only a database error whose message reads as a refused record sign-in counts against the grant.
// Everything else is a fault that leaves the credential's standing open.
RefreshRotationError classify_refresh_fault(const error::LibError& error) {
  if (error.is(error::LibError::Kind::kDb) && is_record_signin_refusal(error.message())) {
    return RefreshRotationError::kInvalidGrant;
  }
  return RefreshRotationError::kUnavailable;
}

// Splits by status class: 503 becomes kUnavailable, while 401 or 404 becomes kInvalidGrant.
RefreshRotationError classify_refresh_status(int status) {
  return http::is_server_error(status) ? RefreshRotationError::kUnavailable : RefreshRotationError::kInvalidGrant;
}

// Opens the database in which the grant's rows are kept. Reads and writes for one grant must both
// come through here, or a revocation could land in one module and be looked up in another.
boost::asio::awaitable<std::expected<db::DbClient, RefreshRotationError>> open_grant_module_session(
    const AuthorizationState& state, const sealing::UserSession& grant) {
  std::optional<std::string_view> module;
  if (grant.module) {
    // The key is checked before it selects a database; a grant without a module passes on an empty
    // optional.
    if (!valid_module_key(*grant.module)) co_return std::unexpected(RefreshRotationError::kInvalidGrant);
    module = *grant.module;
  }
  auto database = co_await requested_module_database(state, module);
  // The error here is an HTTP status, hence the status classifier and not the one for database
  // errors.
  if (!database) co_return std::unexpected(classify_refresh_status(database.error()));
  co_return std::move(*database);
}

// ONLY makes the answer a single object or null instead of an array, which is the shape
// decode_rotation_row expects. The raw error is kept so that load_rotation_row can recognise a
// missing field or table.
boost::asio::awaitable<std::expected<json::Value, error::LibError>> select_rotation_row(const db::DbClient& database,
                                                                                        std::string_view hash) {
  auto value = co_await db::query_statement(
      db::QueryBindings(database,
                        "RETURN (SELECT successor, successor_hash, expires_at, rotated_at FROM ONLY "
                        "type::record('refresh_rotation', $hash));")
          .bind("hash", hash));
  co_return value;
}

// Keeps three results apart: null is an empty optional, meaning never rotated; a malformed value
// is kUnavailable; anything else is a row. Taking a malformed row for a missing one would let a
// used credential rotate again.
std::expected<std::optional<RotationRow>, RefreshRotationError> decode_rotation_row(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return std::unexpected(RefreshRotationError::kUnavailable);
  // The hash and the expiry are required because the chain walk continues with one and writes
  // revocations with the other.
  const auto* successor_hash = value.find("successor_hash");
  if (successor_hash == nullptr || !successor_hash->is_string()) {
    return std::unexpected(RefreshRotationError::kUnavailable);
  }
  auto expires = whole_i64(value.find("expires_at"));
  if (!expires) return std::unexpected(RefreshRotationError::kUnavailable);
  RotationRow row;
  row.successor_hash = successor_hash->as_string();
  // A missing or null successor is normal for a row whose successor was cleared, so it stays unset
  // without an error.
  if (const auto* successor = value.find("successor"); successor != nullptr && successor->is_string()) {
    row.successor = successor->as_string();
  }
  row.expires_at = *expires;
  row.rotated_at = whole_i64(value.find("rotated_at"));
  return row;
}

boost::asio::awaitable<std::expected<std::optional<RotationRow>, RefreshRotationError>> load_rotation_row(
    const db::DbClient& database, std::string_view hash) {
  auto value = co_await select_rotation_row(database, hash);
  // An older table may lack rotated_at. The field is defined and the row read once more; a second
  // failure of any kind is handled below as an ordinary error.
  if (!value && is_missing_rotated_at_field(value.error())) {
    auto defined = co_await define_rotated_at_field(database);
    if (!defined) co_return std::unexpected(defined.error());
    value = co_await select_rotation_row(database, hash);
  }
  if (!value) {
    // Without the table nothing was ever rotated here, so the result is a success holding no row.
    // The table itself is created by the first write.
    if (is_missing_refresh_rotation(value.error())) co_return std::nullopt;
    co_return std::unexpected(classify_refresh_fault(value.error()));
  }
  co_return decode_rotation_row(*value);
}

// Used by load_rotation_row on reads and by lead_rotation when its write meets the missing field.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> define_rotated_at_field(
    const db::DbClient& database) {
  auto applied = co_await db::query_statements(db::QueryBindings(database, std::string(kRotatedAtFieldText)));
  if (!applied) co_return std::unexpected(classify_refresh_fault(applied.error()));
  co_return std::expected<void, RefreshRotationError>{};
}

// Grant ids and credentials share one hash and one table. A credential that names its grant by its
// own hash H therefore has two possible rows: H for itself, and the hash of H for its grant.
std::string grant_revocation_hash(std::string_view grant) { return credential_hash(grant); }

// Ends every token of the grant in a fixed order: write the row, retire the database tokens, wake
// the waiters, then report. If the row cannot be written, none of the later steps run.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> record_grant_revocation(
    const AuthorizationState& state, const db::DbClient& database, const sealing::UserSession& grant) {
  // A grant without an id has nothing to name in a row, so this succeeds without writing.
  if (!grant.grant || grant.grant->empty()) co_return std::expected<void, RefreshRotationError>{};
  // Rotation stops with the grant, so no token of it outlives the longest
  // of the lifetimes from now.
  // A browser sign-in's cookie carries the grant too, and is refused while
  // the row stands.
  const auto lifetime = std::max({state.refresh_lifetime, state.access_lifetime, state.browser_lifetime});
  // Limits the lifetime before adding, so the sum cannot wrap. With now 1000 and a lifetime of
  // 3600 the expiry is 4600; a lifetime near the 64-bit maximum ends at the largest signed value
  // instead of a small or negative one, which the next prune would delete.
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now = sealing::unix_now();
  const auto expires = static_cast<std::int64_t>(std::min(lifetime, kLatest - now) + now);
  const auto hash = grant_revocation_hash(*grant.grant);
  auto recorded = co_await record_refresh_revocation(database, hash, expires);
  if (!recorded) co_return recorded;
  // The database tokens the grant handed out end with it. The row above
  // comes first: a token bound from now on sees it and is stale from the
  // start.
  auto retiring = retire_grant_database_tokens(database, hash);
  auto retired = co_await std::move(retiring);
  // From the row on the grant is refused, whatever became of its database
  // tokens: what is open on it hears of it now.
  state.ended_grants->notify_waiters();
  if (!retired) co_return std::unexpected(classify_refresh_fault(retired.error()));
  co_return std::expected<void, RefreshRotationError>{};
}

// Opens the grant's module database on each call. An error means that the answer is unknown, and
// callers must not read it as not revoked.
boost::asio::awaitable<std::expected<bool, RefreshRotationError>> is_refresh_revoked(const AuthorizationState& state,
                                                                                     const sealing::UserSession& grant,
                                                                                     std::string_view credential) {
  auto database = co_await open_grant_module_session(state, grant);
  if (!database) co_return std::unexpected(database.error());
  const auto hash = credential_hash(credential);
  // Without a grant id the credential's hash fills both places, so the same query serves both
  // cases.
  const auto grant_hash = grant.grant ? grant_revocation_hash(*grant.grant) : hash;
  // The hashes are passed as views; they are locals of this frame and so live until the await
  // below is done.
  auto asking = revocation_recorded(*database, hash, grant_hash);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<std::expected<bool, RefreshRotationError>> is_grant_revoked(const AuthorizationState& state,
                                                                                   const sealing::UserSession& grant) {
  // No grant id means no row could name it, so the answer is false without opening a database.
  if (!grant.grant || grant.grant->empty()) co_return false;
  auto database = co_await open_grant_module_session(state, grant);
  if (!database) co_return std::unexpected(database.error());
  const auto hash = grant_revocation_hash(*grant.grant);
  // Passing the grant hash twice limits the question to the grant; the retirement of a single
  // credential does not show here.
  auto asking = revocation_recorded(*database, hash, hash);
  co_return co_await std::move(asking);
}

// Revoking the same hash twice succeeds and keeps the later call's expiry, so a retirement can be
// repeated after a partial failure. The raw error lets the caller tell a missing table from other
// faults.
boost::asio::awaitable<std::expected<void, error::LibError>> upsert_refresh_revocation(const db::DbClient& database,
                                                                                       std::string_view hash,
                                                                                       std::int64_t expires) {
  auto value = co_await db::query_statement(
      db::QueryBindings(database, "UPSERT type::record('refresh_revocation', $hash) SET expires_at = $expires;")
          .bind("hash", hash)
          .bind("expires", expires));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // A connection that may not write the row gets an empty answer, not an
  // error: a retirement that did not happen must never pass for one.
  if (!value->is_array() || value->items().empty()) {
    co_return std::unexpected(error::LibError::db("refresh revocation was not written"));
  }
  co_return std::expected<void, error::LibError>{};
}

// Writes first and defines the table only when that write reports it missing, so the usual case
// costs one statement. The second write is the last: its failure is returned, whatever the reason.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> record_refresh_revocation(
    const db::DbClient& database, std::string_view hash, std::int64_t expires) {
  auto written = co_await upsert_refresh_revocation(database, hash, expires);
  if (written) co_return std::expected<void, RefreshRotationError>{};
  if (!is_missing_refresh_revocation(written.error())) {
    co_return std::unexpected(classify_refresh_fault(written.error()));
  }
  auto defined = co_await db::query_statements(db::QueryBindings(database, std::string(kRefreshRevocationSchemaText)));
  if (!defined) co_return std::unexpected(classify_refresh_fault(defined.error()));
  written = co_await upsert_refresh_revocation(database, hash, expires);
  if (!written) co_return std::unexpected(classify_refresh_fault(written.error()));
  co_return std::expected<void, RefreshRotationError>{};
}

// The bound is inclusive: a row with expires_at 1000 goes when now is 1000. Failures are logged
// and not returned, so cleaning up cannot change the outcome of the rotation it follows.
boost::asio::awaitable<void> prune_expired_refresh_rows(const db::DbClient& database, std::int64_t now) {
  auto revocations = co_await db::query_statement(
      db::QueryBindings(database, "DELETE refresh_revocation WHERE expires_at <= $now;").bind("now", now));
  // A missing table has nothing to prune and is passed over quietly. A failed delete here does not
  // keep the second table from being pruned.
  if (!revocations && !is_missing_refresh_revocation(revocations.error())) {
    log::warn(kSessionLogTarget, kPruneWarning, {{"error", revocations.error().text()}});
  }
  auto rotations = co_await db::query_statement(
      db::QueryBindings(database, "DELETE refresh_rotation WHERE expires_at <= $now;").bind("now", now));
  if (!rotations && !is_missing_refresh_rotation(rotations.error())) {
    log::warn(kSessionLogTarget, kPruneWarning, {{"error", rotations.error().text()}});
  }
}

// Reads the clock once, so both tables are pruned against the same moment.
boost::asio::awaitable<void> prune_expired_refresh_rows(const db::DbClient& database) {
  co_await prune_expired_refresh_rows(database, static_cast<std::int64_t>(sealing::unix_now()));
}

// Confirms the account behind a grant and returns its module database, or an HTTP status as the
// error. The sign-in check comes first, so no module session is opened for a denied account.
// Revocation rows are not consulted here; is_grant_revoked answers that.
boost::asio::awaitable<std::expected<db::DbClient, int>> verify_grant_account(const AuthorizationState& state,
                                                                              sealing::UserSession grant) {
  const auto check = co_await re_sign_in_session(state, grant);
  if (check == AuthorityCheck::kDenied) co_return std::unexpected(401);
  if (check == AuthorityCheck::kLookupFailed) co_return std::unexpected(503);
  auto database = co_await open_grant_module_session(state, grant);
  // Keeps the same split as above: 503 when the database could not be reached or asked, 401 when
  // the grant itself does not hold.
  if (!database) co_return std::unexpected(database.error() == RefreshRotationError::kUnavailable ? 503 : 401);
  co_return std::move(*database);
}

}  // namespace kavro::oauth
