/*
 * Exchanges a presented refresh credential for freshly minted tokens and records the exchange, so
 * that a later presentation can be recognised. Each caller first passes its own checks and mints a
 * candidate successor, then joins the flight for the hash it presented. The leader works on the
 * database rows while followers wait for its outcome. A row that already exists sends the leader
 * down the reuse path, which retires the chain's active end and the grant; otherwise it creates
 * the row, and the record id lets one writer win. In the end each caller returns its own minted
 * response, with the refresh token replaced by the outcome's successor.
 */
#include "oauth/refresh_rotation.hpp"

#include <algorithm>
#include <limits>

#include "db/connection.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "oauth/grant_database_token.hpp"
#include "oauth/header_value.hpp"
#include "oauth/known_user.hpp"
#include "oauth/resource.hpp"
#include "oauth/user_auth_row.hpp"
#include "oauth/user_sessions.hpp"
#include "request/request_session.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"
#include "text/ascii.hpp"

namespace kavro::oauth {
namespace {

using Kind = FlightOutcome::Kind;
using sealing::SealedKind;
using sealing::UserSession;

// A chain of rotations longer than this is treated as a fault, not followed.
constexpr int kMaxChainSteps = 2048;

// CREATE fails when the record id is taken, which is how a second writer learns that it lost. The
// UPDATE shares the transaction so that a rotated credential's sealed text leaves its
// predecessor's row. For a chain A, B, C: row A holds B until B is rotated; then row B holds C and
// row A keeps only the hash of B.
constexpr std::string_view kRecordStatement =
    "BEGIN TRANSACTION; CREATE type::record('refresh_rotation', $presented_hash) SET successor_hash = "
    "$successor_hash, successor = $successor, expires_at = $expires, rotated_at = $rotated_at; UPDATE "
    "refresh_rotation SET successor = NONE WHERE successor_hash = $presented_hash; COMMIT TRANSACTION;";
// Drops the sealed text but keeps successor_hash, which retire_active_grant needs to walk the
// chain.
constexpr std::string_view kClearSuccessorStatement =
    "UPDATE refresh_rotation SET successor = NONE WHERE successor_hash = $active;";

// Saturates instead of wrapping: a value of 2^63 or more would turn negative in the cast, and a
// negative expiry would let the next prune delete the row.
std::int64_t capped(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// A lost race can arrive as a typed conflict or as a plain database error known only by its text.
// Text is searched just for kDb errors, so a fault of another kind that happens to mention a
// conflict is not taken for one.
bool is_conflict(const error::LibError& e) {
  if (e.is(error::LibError::Kind::kTransactionConflict)) return true;
  if (!e.is(error::LibError::Kind::kDb)) return false;
  const auto lower = text::ascii_lower(e.message());
  return lower.find("already exists") != std::string::npos ||
         (lower.find("transaction") != std::string::npos && lower.find("conflict") != std::string::npos);
}

// What one rotation needs beside the rows.
struct Rotation {
  // Both references must outlive the rotation: the grant lives in the frame of
  // rotate_refresh_credential, which stays suspended while the leader's steps run.
  const AuthorizationState& state;
  const UserSession& grant;
  std::string resource;
  std::string client_id;

  // Tests a stored successor against the presenting client and resource, so a successor sealed for
  // a different client is not handed out or acted on.
  [[nodiscard]] bool opens(std::string_view credential) const {
    return sealing::open_refresh_credential(state.sealing_key, credential, SealedKind::kRefresh, resource, resource,
                                            client_id)
        .has_value();
  }
};

// If the clear fails, the sealed text stays in the row, but is_refresh_revoked finds its
// revocation and the request is still refused.
boost::asio::awaitable<void> clear_successor(const db::DbClient& database, std::string_view active) {
  // Its answer is not needed: the revocation already retired the grant.
  auto clear =
      db::query_statement(db::QueryBindings(database, std::string(kClearSuccessorStatement)).bind("active", active));
  auto cleared = co_await std::move(clear);
  (void)cleared;
}

// Follows the chain from `hash` to the credential that is active now and
// retires it.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> retire_active_grant(const db::DbClient& database,
                                                                                      std::string hash,
                                                                                      std::int64_t expires) {
  // The bound also ends a walk over rows that point back at each other; running out of steps gives
  // kUnavailable.
  for (int step = 0; step < kMaxChainSteps; ++step) {
    auto row = co_await load_rotation_row(database, hash);
    if (!row) co_return std::unexpected(row.error());
    // A hash without a row was never rotated, so it is the active end. Its expiry is the one
    // carried over from the row that named it.
    if (!*row) {
      auto retired = co_await record_refresh_revocation(database, hash, expires);
      co_return retired;
    }
    auto& r = **row;
    // Recording a rotation clears the predecessor's sealed successor, so a row that still has one
    // names the active credential and the walk can stop here.
    if (r.successor && !r.successor->empty()) {
      // Revoke first, clear second: if the write fails, the row keeps its successor and the error
      // reaches the caller.
      auto retired = co_await record_refresh_revocation(database, r.successor_hash, r.expires_at);
      if (!retired) co_return retired;
      co_await clear_successor(database, r.successor_hash);
      co_return std::expected<void, RefreshRotationError>{};
    }
    // A cleared successor means the chain goes on or was already retired. With A, B, C and A
    // presented again, the walk starts at B, finds C sealed in row B and revokes C.
    hash = std::move(r.successor_hash);
    expires = r.expires_at;
  }
  co_return std::unexpected(RefreshRotationError::kUnavailable);
}

// The active credential of the chain and the grant itself, so the access
// tokens issued along the chain stop as well.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> retire_reused_grant(const Rotation& rotation,
                                                                                      const db::DbClient& database,
                                                                                      const RotationRow& row) {
  // If the chain's end cannot be retired, no grant revocation is written either, and the caller
  // reports a failure instead of a refusal.
  auto retired = co_await retire_active_grant(database, row.successor_hash, row.expires_at);
  if (!retired) co_return retired;
  auto whole = co_await record_grant_revocation(rotation.state, database, rotation.grant);
  co_return whole;
}

// Ends in a refusal or a failure, never in a successor. The row is taken by value so that it stays
// alive across the awaits.
boost::asio::awaitable<FlightOutcome> handle_refresh_reuse(const Rotation& rotation, const db::DbClient& database,
                                                           RotationRow row) {
  if (row.successor && !row.successor->empty()) {
    auto revoked = co_await is_refresh_revoked(rotation.state, rotation.grant, *row.successor);
    if (!revoked) co_return FlightOutcome::failed(revoked.error());
    // An already revoked successor needs no second retirement, and one that does not open for this
    // client must not end the grant.
    if (*revoked || !rotation.opens(*row.successor)) co_return FlightOutcome::refused();
    // A row from before rotation times were kept: leave its successor alone,
    // so a client that still holds it keeps working.
    if (!row.rotated_at) co_return FlightOutcome::refused();
    auto retired = co_await retire_reused_grant(rotation, database, row);
    if (!retired) co_return FlightOutcome::failed(retired.error());
    // The walk began at the successor's hash, so it did not touch this row. When A is presented
    // twice, B has no row yet: B is revoked by its hash, and its sealed copy in row A is dropped
    // here.
    co_await clear_successor(database, row.successor_hash);
    co_return FlightOutcome::refused();
  }
  // Without a sealed successor the credential was rotated further or its chain already retired;
  // following the hashes finds the end in both cases.
  auto retired = co_await retire_reused_grant(rotation, database, row);
  if (!retired) co_return FlightOutcome::failed(retired.error());
  co_return FlightOutcome::refused();
}

// The row of the presented hash was written by another rotation first.
boost::asio::awaitable<FlightOutcome> follow_conflict(const Rotation& rotation, const db::DbClient& database,
                                                      std::string_view presented_hash) {
  auto row = co_await load_rotation_row(database, presented_hash);
  if (!row) co_return FlightOutcome::failed(row.error());
  // A conflict with no row to read names no winner, so this is reported as a fault and not as a
  // bad grant.
  if (!*row) co_return FlightOutcome::failed(RefreshRotationError::kUnavailable);
  auto& r = **row;
  // The winner's successor is shared only while it is the active grant: the row has a rotation
  // time and sealed text, the successor is not revoked, and it opens for this client. A row that
  // fails one of these tests is handled as reuse.
  if (r.rotated_at && r.successor && !r.successor->empty()) {
    auto revoked = co_await is_refresh_revoked(rotation.state, rotation.grant, *r.successor);
    if (!revoked) co_return FlightOutcome::failed(revoked.error());
    if (!*revoked && rotation.opens(*r.successor)) co_return FlightOutcome::successor_of(*r.successor);
  }
  RotationRow row_copy = std::move(r);
  auto reused = co_await handle_refresh_reuse(rotation, database, std::move(row_copy));
  co_return reused;
}

// Steps of the leader: read the row, record the rotation (repairing the
// schema once each), or follow reuse and conflicts. Prunes unless it failed.
boost::asio::awaitable<FlightOutcome> lead_rotation(const Rotation& rotation, const RotationSeams& seams,
                                                    std::string presented_hash, std::uint64_t presented_expiry,
                                                    std::string successor, std::uint64_t successor_expiry) {
  auto database = co_await open_grant_module_session(rotation.state, rotation.grant);
  if (!database) co_return FlightOutcome::failed(database.error());
  auto existing = co_await load_rotation_row(*database, presented_hash);
  if (!existing) co_return FlightOutcome::failed(existing.error());
  // Timing separates reuse from overlap. A row seen by this first read was written before the
  // leader looked, so the presentation is reuse; a row met only at the write below comes from a
  // concurrent rotation and goes to follow_conflict.
  if (*existing) {
    RotationRow row = std::move(**existing);
    auto reused = co_await handle_refresh_reuse(rotation, *database, std::move(row));
    if (reused.kind != Kind::kError) co_await prune_expired_refresh_rows(*database);
    co_return reused;
  }

  // The row must last as long as either credential. With expiries 5000 and 4000 it keeps 5000;
  // pruned at 4000, it would leave the presented credential 1000 seconds in which a second
  // presentation finds no row and rotates again.
  const std::int64_t expires = std::max(capped(presented_expiry), capped(successor_expiry));
  const auto rotated_at = static_cast<std::int64_t>(sealing::unix_now());
  const std::string successor_hash = credential_hash(successor);
  // Awaited once, between the read and the first write, so a rotation held here can be overtaken
  // and meet the conflict path.
  if (seams.before_record) co_await seams.before_record();

  // Each repair is allowed once. If the same fault comes back it falls through to the final
  // failure, so the loop runs the statement at most three times.
  bool table_repaired = false;
  bool field_repaired = false;
  while (true) {
    // The bindings are built anew on every pass, and successor is moved from only after success,
    // so a retry writes the same values.
    auto recorded = co_await db::query_statement(db::QueryBindings(*database, std::string(kRecordStatement))
                                                     .bind("presented_hash", presented_hash)
                                                     .bind("successor_hash", successor_hash)
                                                     .bind("successor", successor)
                                                     .bind("expires", expires)
                                                     .bind("rotated_at", rotated_at));
    if (recorded) {
      co_await prune_expired_refresh_rows(*database);
      co_return FlightOutcome::successor_of(std::move(successor));
    }
    const auto& e = recorded.error();
    if (!table_repaired && is_missing_refresh_rotation(e)) {
      table_repaired = true;
      auto applied =
          co_await db::query_statements(db::QueryBindings(*database, std::string(kRefreshRotationSchemaText)));
      if (!applied) co_return FlightOutcome::failed(classify_refresh_fault(applied.error()));
      continue;
    }
    // Serves a table that was defined without rotated_at; the full schema text above already
    // includes that field.
    if (!field_repaired && is_missing_rotated_at_field(e)) {
      field_repaired = true;
      auto defined = co_await define_rotated_at_field(*database);
      if (!defined) co_return FlightOutcome::failed(defined.error());
      continue;
    }
    // A lost race is settled by reading the winner's row, not by writing again.
    if (is_conflict(e)) {
      auto outcome = co_await follow_conflict(rotation, *database, presented_hash);
      if (outcome.kind != Kind::kError) co_await prune_expired_refresh_rows(*database);
      co_return outcome;
    }
    log::warn(kSessionLogTarget, "refresh rotation was not recorded", {{"error", e.text()}});
    co_return FlightOutcome::failed(classify_refresh_fault(e));
  }
}

// Binds the grant to its app target's module the way a request naming it
// would be, and ends the admitted session at once.
boost::asio::awaitable<std::expected<void, RefreshRotationError>> check_app_target(const AuthorizationState& state,
                                                                                   const UserSession& grant) {
  // The caller must have checked that app_target is set.
  const auto& target = *grant.app_target;
  auto stage = module::parse_address_token(target.stage, "stage");
  // The stage must parse, come out of the parser unchanged and equal this server's own stage; a
  // spelling that the parser would alter is refused.
  if (!stage || *stage != target.stage || target.stage != state.stage()) {
    co_return std::unexpected(RefreshRotationError::kInvalidGrant);
  }
  // The module name goes into a request header next, so it has to be a valid header value first.
  if (!is_visible_header_value(target.module)) co_return std::unexpected(RefreshRotationError::kInvalidGrant);
  http::HeaderMap headers;
  headers.set("kavro-module", target.module);
  KnownUserInputs inputs{state.root_client, state.settings, state.stage(), std::string(kRegistryRootKey)};
  auto bound = co_await ensure_known_user(inputs, headers, grant, false);
  if (!bound) co_return std::unexpected(classify_refresh_status(bound.error().status));
  // The binding only served as a check. A session that cannot be finished turns even a successful
  // check into kUnavailable.
  if (!request::finish_request_session(std::move(*bound))) {
    co_return std::unexpected(RefreshRotationError::kUnavailable);
  }
  co_return std::expected<void, RefreshRotationError>{};
}

}  // namespace

// The checks run before the join, so a follower is also verified on its own and does not inherit
// the leader's result. The strings are taken by value to live in the coroutine frame; state is a
// reference and must outlive the call.
boost::asio::awaitable<std::expected<TokenResponse, RefreshRotationError>> rotate_refresh_credential(
    const AuthorizationState& state, std::string presented, std::string client_id, RotationSeams seams) {
  const std::string resource = mcp_resource_address(state.public_origin);
  auto opened = sealing::open_refresh_credential(state.sealing_key, presented, SealedKind::kRefresh, resource, resource,
                                                 client_id);
  if (!opened) co_return std::unexpected(RefreshRotationError::kInvalidGrant);
  // A reference into opened, so the grant id filled in below is seen by the revocation check, the
  // minting and the rotation alike.
  UserSession& grant = opened->session;
  // A credential sealed before grants were recorded names its grant by its
  // own hash, so every presentation of it (reuse included) names the same.
  if (!grant.grant) grant.grant = credential_hash(presented);

  // Once a grant has been retired, further presentations of its credentials stop here, before
  // sign-in and minting.
  auto revoked = co_await is_refresh_revoked(state, grant, presented);
  if (!revoked) co_return std::unexpected(revoked.error());
  if (*revoked) co_return std::unexpected(RefreshRotationError::kInvalidGrant);

  const auto check = co_await re_sign_in_session(state, grant);
  if (check != AuthorityCheck::kConfirmed) {
    // A denial is final, while a failed lookup says nothing about the grant and must not tell the
    // client that its credential is bad.
    const auto kind =
        check == AuthorityCheck::kDenied ? RefreshRotationError::kInvalidGrant : RefreshRotationError::kUnavailable;
    log::warn(kSessionLogTarget, "refresh: SurrealDB record re-sign-in failed",
              {{"error", std::string(to_string(kind))}, {"subject", grant.subject}});
    co_return std::unexpected(kind);
  }

  if (grant.app_target) {
    auto bound = co_await check_app_target(state, grant);
    if (!bound) co_return std::unexpected(bound.error());
  }

  // Followers mint too: their access token is used, while their refresh token is later
  // overwritten.
  auto minting = issue_grant_tokens(state, grant, client_id);
  TokenResponse minted = co_await std::move(minting);
  if (minted.refresh_token.empty()) co_return std::unexpected(RefreshRotationError::kInvalidGrant);
  // Opening the new credential yields the expiry for the row and shows that it opens under the
  // key, resource and client that a later presentation will use.
  auto successor = sealing::open_refresh_credential(state.sealing_key, minted.refresh_token, SealedKind::kRefresh,
                                                    resource, resource, client_id);
  if (!successor) co_return std::unexpected(RefreshRotationError::kInvalidGrant);

  // The hash serves as flight key and record id, so presentations of the same credential meet in
  // both places.
  std::string presented_hash = credential_hash(presented);
  RotationFlights& flights = seams.flights != nullptr ? *seams.flights : rotation_flights();
  auto joined = flights.join(presented_hash);
  if (seams.joined) seams.joined(joined.leader);

  FlightOutcome outcome;
  if (!joined.leader) {
    outcome = co_await joined.flight->wait();
  } else {
    // Lives in this frame: if the request is dropped before the outcome is
    // published, its destructor publishes kUnavailable to the followers.
    FlightLeadership leadership(flights, presented_hash, joined.flight);
    Rotation rotation{state, grant, resource, client_id};
    std::string hash_copy = presented_hash;
    std::string successor_copy = minted.refresh_token;
    outcome = co_await lead_rotation(rotation, seams, std::move(hash_copy), opened->expires_at_unix,
                                     std::move(successor_copy), successor->expires_at_unix);
    // Publishes the outcome before the switch below moves the successor out of it.
    leadership.complete(outcome);
  }

  switch (outcome.kind) {
    case Kind::kSuccessor:
      // Everyone on the flight gets the same refresh token. After a lost race this is the winner's
      // successor, not the one minted here.
      minted.refresh_token = std::move(outcome.successor);
      co_return minted;
    case Kind::kRefused:
      co_return std::unexpected(RefreshRotationError::kInvalidGrant);
    // A pending outcome is no result, so it leaves by the error path and no tokens are returned.
    case Kind::kError:
    case Kind::kPending:
      break;
  }
  co_return std::unexpected(outcome.error);
}

}  // namespace kavro::oauth
