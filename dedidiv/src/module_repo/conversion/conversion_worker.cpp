/*
 * Takes at most one conversion request per call from the active slot of the database to a settled
 * state. A first session expires overdue requests, refills an empty slot from the stale ones,
 * checks and claims the pending request and is finished once the conversion has run; a second
 * session then settles the outcome. The source file and the policy are checked again after the
 * claim and after the conversion, because both can change while the work runs. Writes to a request
 * are bound to its id and attempt number, so they miss a request that has moved on. A check that
 * fails becomes a state of the request, while a failing session or statement usually ends the run
 * with a StepError.
 */
#include "module_repo/conversion/conversion_worker.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ai/conversion/conversion_policy.hpp"
#include "ai/conversion/run_conversion.hpp"
#include "conversion/capture_gate.hpp"
#include "conversion/conversion_operation.hpp"
#include "conversion/conversion_source.hpp"
#include "session/service_query.hpp"

namespace kavro::module_repo::conversion {
namespace {

// The new state depends on the old one: a pending request ran out before it was claimed and
// becomes 'expired', a processing one was claimed but not settled in time and becomes
// 'interrupted'.
constexpr std::string_view kExpireOverdue =
    "UPDATE conversion_request SET state=IF state='pending' {'expired'} ELSE {'interrupted'} WHERE "
    "active_slot='active' AND state INSIDE ['pending','processing'] AND expires_at <= time::now() RETURN NONE;";
constexpr std::string_view kSlotHolder =
    "RETURN (SELECT id FROM conversion_request WHERE active_slot='active' LIMIT 1)[0] ?? NULL;";
// The ids are compared as text because $seen holds the strings this statement returned earlier.
// The id breaks ties between equal times, so the order is fixed. A missing authority reads as
// 'administrator', the same default the other statements and read_pending use.
constexpr std::string_view kNextStale =
    "RETURN (SELECT <string>id AS id, <string>node AS node, path, operation, attempt, "
    "authority ?? 'administrator' AS authority, requested_at FROM conversion_request "
    "WHERE state='stale' AND <string>id NOTINSIDE $seen ORDER BY requested_at ASC, id ASC LIMIT 1)[0] ?? NULL;";
// The node's conversion lives on its body row.
constexpr std::string_view kStaleNode =
    "RETURN (SELECT content_sha256, byte_size, (SELECT VALUE conversion FROM ONLY "
    "type::record('repo_node_body', record::id(fn::record_from_text($id)))) AS conversion "
    "FROM ONLY fn::record_from_text($id)) ?? NULL;";
// Judges the account as it is now, not as it was when the request was made. A missing
// must_reset_password passes the != true test, while enabled and is_admin must be exactly true.
constexpr std::string_view kAdministratorLive =
    "RETURN (SELECT VALUE actor.enabled = true AND actor.is_admin = true AND actor.must_reset_password != true\n"
    "FROM ONLY fn::record_from_text($request)) ?? false;";
// The generation ties a request to the policy it was made under: one made under generation 4 stops
// being current when the policy moves to 5. A request without a generation is compared as -1.
constexpr std::string_view kPolicyCurrent =
    "RETURN (SELECT VALUE (authority ?? 'administrator') = 'module_policy' AND fn::conversion_policy().automatic = "
    "true AND fn::conversion_policy().generation = (policy_generation ?? -1) AND operation = 'local_ocr' "
    "FROM ONLY fn::record_from_text($request)) ?? false;";
// The old attempt in the WHERE clause lets one writer win: a request at attempt 3 goes to 4, and a
// second writer that still holds 3 matches nothing. Raising the number also makes later writes
// bound to attempt 3 miss.
constexpr std::string_view kRequeueStale =
    "UPDATE fn::record_from_text($request) SET state='pending', attempt=$attempt + 1, requested_at=time::now(), "
    "expires_at=time::now() + 110s WHERE state='stale' AND attempt=$attempt RETURN NONE;";
// Moves the request to the back of the requested_at order and leaves state and attempt alone, so
// the next scan begins with other candidates.
constexpr std::string_view kPutBackStale =
    "UPDATE fn::record_from_text($request) SET requested_at=time::now() WHERE state='stale' AND attempt=$attempt "
    "RETURN NONE;";
// The deadline is tested again here, so a request that ran out after the expiring statement is not
// picked up.
constexpr std::string_view kPending =
    "RETURN (SELECT <string>id AS id, <string>node AS node, <string>expires_at AS expires_at, path, operation, "
    "attempt, authority ?? 'administrator' AS authority, policy_generation FROM conversion_request "
    "WHERE active_slot='active' AND state='pending' AND expires_at > time::now() LIMIT 1)[0] ?? NULL;";
constexpr std::string_view kNode =
    "RETURN (SELECT <string>created_at AS created_at,content_sha256,byte_size FROM ONLY fn::record_from_text($id)) ?? "
    "NULL;";
// Matches only while the request is pending at this attempt, so a request that was claimed or
// requeued meanwhile keeps its state. The next two statements guard their update of the request in
// the same way.
constexpr std::string_view kSetPendingState =
    "UPDATE fn::record_from_text($request) SET state=$state WHERE attempt=$attempt AND state='pending' RETURN NONE;";
constexpr std::string_view kFailPending =
    "UPDATE fn::record_from_text($request) SET state='failed' WHERE attempt=$attempt AND state='pending' RETURN NONE;";
// The second statement runs whether or not the first matched a row. It writes one fixed record, so
// repeated wishes for a reconciliation fold into one instead of piling up.
constexpr std::string_view kNotReconciled =
    "UPDATE fn::record_from_text($request) SET state='source_not_reconciled' WHERE attempt=$attempt AND "
    "state='pending' "
    "RETURN NONE; UPSERT repo_reconciliation_request:membership SET requested_at=time::now(),repair=true "
    "RETURN NONE;";
constexpr std::string_view kClaim = "RETURN fn::claim_file_conversion($request,$attempt,$metadata);";
constexpr std::string_view kSettleWithoutBody = "RETURN fn::settle_file_conversion($request,$attempt,$metadata,NONE);";
constexpr std::string_view kSettleWithBody = "RETURN fn::settle_file_conversion($request,$attempt,$metadata,$body);";
// Asked after the claim: one read covers the account, the state, the attempt and the deadline, so
// a claim that expired or passed to another attempt answers false. The policy statement below does
// the same for requests under the module policy.
constexpr std::string_view kAdministratorStillProcessing =
    "RETURN (SELECT VALUE actor.enabled = true AND actor.is_admin = true AND actor.must_reset_password != true "
    "AND state = 'processing' AND attempt = $attempt AND expires_at > time::now() "
    "FROM ONLY fn::record_from_text($request)) ?? false;";
constexpr std::string_view kPolicyStillProcessing =
    "RETURN (SELECT VALUE state = 'processing' AND attempt = $attempt AND expires_at > time::now() AND "
    "(authority ?? 'administrator') = 'module_policy' AND fn::conversion_policy().automatic = true AND "
    "fn::conversion_policy().generation = (policy_generation ?? -1) AND operation = 'local_ocr' "
    "FROM ONLY fn::record_from_text($request)) ?? false;";
// Takes back a body that was settled from a source that has since changed. The request and attempt
// in the WHERE clause keep a newer conversion on the same row from being wiped, and object::extend
// replaces only the state in the stored metadata.
constexpr std::string_view kDropChangedBody =
    "UPDATE type::record('repo_node_body', record::id(fn::record_from_text($node))) SET body=NONE, body_len=0, "
    "embedding_body=NONE, conversion=object::extend(conversion, {state:'stale'}) WHERE conversion.request = $request "
    "AND conversion.attempt = $attempt RETURN NONE; UPSERT repo_reconciliation_request:membership SET "
    "requested_at=time::now(),repair=true RETURN NONE;";

// The size must match the number of codes. With fewer entries the rest would be empty views, and
// an empty failure message would then count as a known code.
constexpr std::array<std::string_view, 15> kKnownFailureCodes{
    "invalid_pdf",       "local_pdf_timeout",     "provider_auth",     "local_ocr_timeout",     "too_many_pages",
    "invalid_signature", "input_too_large",       "provider_rejected", "local_pdf_failed",      "local_pdf_unavailable",
    "local_ocr_failed",  "local_ocr_unavailable", "output_too_large",  "provider_rate_limited", "provider_timeout",
};

using session::ServiceBindings;

json::Value cw_text_value(std::string_view s) { return json::Value::string(std::string(s)); }
// The number is handed over as its decimal text, so large 64-bit values lose no digits to floating
// point on this side.
json::Value cw_int_value(std::int64_t n) { return json::Value::number(std::to_string(n)); }
json::Value cw_u64_value(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

// A missing member and one that is no string both read as "", so callers that compare two such
// texts must rule out the empty case themselves.
std::string cw_text(const json::Value& row, std::string_view name) {
  const json::Value* m = row.find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::optional<std::int64_t> cw_attempt(const json::Value& row) {
  const json::Value* m = row.find("attempt");
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->as_i64();
}

std::optional<std::uint64_t> cw_u64(const json::Value& row, std::string_view name) {
  const json::Value* m = row.find(name);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->as_u64();
}

// Only a real true counts; null, which several statements return for a missing row, is a no.
bool cw_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }

ServiceBindings cw_request_bindings(const std::string& request, std::int64_t attempt) {
  ServiceBindings b;
  b.emplace_back("request", cw_text_value(request));
  b.emplace_back("attempt", cw_int_value(attempt));
  return b;
}

ServiceBindings cw_binding(std::string name, json::Value value) {
  ServiceBindings b;
  b.emplace_back(std::move(name), std::move(value));
  return b;
}

StepError cw_substrate_error(module::ModuleSubstrateError e) { return StepError::substrate(std::move(e)); }

// One statement; its failure ends the run. The bindings are taken by
// reference: the callers keep them alive across the await.
boost::asio::awaitable<std::expected<json::Value, StepError>> cw_sql(session::ServiceSession& session,
                                                                     std::string_view sql,
                                                                     const ServiceBindings& bindings) {
  std::expected<json::Value, module::ModuleSubstrateError> reply;
  if (bindings.empty()) {
    reply = co_await session::session_query(session, std::string(sql));
  } else {
    reply = co_await session::session_query_with_bindings(session, std::string(sql), bindings);
  }
  if (!reply) co_return std::unexpected(cw_substrate_error(std::move(reply.error())));
  co_return std::move(*reply);
}

// Takes the session by value, so no statement can run on it afterwards. The roads that end without
// an error pass through here; a road that fails returns its error without this call.
std::expected<void, StepError> cw_finish(session::ServiceSession session) {
  auto finished = session::ensure_work_terminalizable(std::move(session));
  if (!finished) return std::unexpected(cw_substrate_error(std::move(finished.error())));
  return {};
}

// The node id stays a JSON value because it is only handed back as a binding. Id and attempt
// belong together: the updates of the request need both.
struct PendingRequest {
  std::string id;
  json::Value node;
  std::string path;
  std::string operation;
  std::int64_t attempt = 0;
  std::string authority;
  std::string expires_at;
};

ai::provider::ModuleRef policy_module(const session::ServiceSession& session) {
  ai::provider::ModuleRef ref;
  ref.module_id = session.module_id;
  ref.incarnation = session.incarnation;
  return ref;
}

boost::asio::awaitable<std::expected<ai::conversion::ConversionPolicy, ai::provider::AiError>> resolve_for(
    session::ServiceSession& session, std::string operation, std::string path) {
  co_return co_await ai::conversion::resolve_conversion_policy(session.client, policy_module(session),
                                                               std::move(operation), std::move(path));
}

// The authority of a request as the claim will judge it.
boost::asio::awaitable<std::expected<bool, StepError>> authority_live(session::ServiceSession& session,
                                                                      std::string authority, std::string request) {
  // Any authority other than "module_policy" is judged by the administrator's account.
  if (authority == "module_policy") co_return co_await conversion_policy_current(session, std::move(request));
  const ServiceBindings live_bindings = cw_binding("request", cw_text_value(request));
  auto live = co_await cw_sql(session, kAdministratorLive, live_bindings);
  if (!live) co_return std::unexpected(std::move(live.error()));
  co_return cw_true(*live);
}

// Whether a stale candidate is still exactly what its last claim captured.
boost::asio::awaitable<std::expected<bool, StepError>> stale_still_current(session::ServiceSession& session,
                                                                           const json::Value& candidate) {
  const std::string id = cw_text(candidate, "id");
  const std::string path = cw_text(candidate, "path");
  const std::string operation = cw_text(candidate, "operation");
  const auto attempt = cw_attempt(candidate);
  // Answers without asking the database when the row itself is unusable. A true answer from this
  // function therefore implies a readable attempt, which requeue_stale relies on when it
  // dereferences its own copy.
  if (!attempt || id.empty() || !kavro::conversion::parse_conversion_operation(path, operation)) co_return false;
  const json::Value* node_id = candidate.find("node");
  const ServiceBindings node_bindings = cw_binding("id", node_id ? *node_id : json::Value{});
  auto node = co_await cw_sql(session, kStaleNode, node_bindings);
  if (!node) co_return std::unexpected(std::move(node.error()));
  if (!node->is_object()) co_return false;
  const json::Value* stored = node->find("conversion");
  if (stored == nullptr || !stored->is_object()) co_return false;
  const std::string node_sha = cw_text(*node, "content_sha256");
  const auto node_size = cw_u64(*node, "byte_size");
  // The node, its stored conversion and the request must all agree. The empty digest and the
  // missing size are ruled out explicitly, since two absent values would otherwise compare equal:
  // "" matches "" and nullopt matches nullopt.
  if (cw_text(*stored, "state") != "stale" || cw_attempt(*stored) != attempt || cw_text(*stored, "request") != id ||
      node_sha.empty() || cw_text(*stored, "source_sha256") != node_sha || !node_size ||
      cw_u64(*stored, "size") != node_size)
    co_return false;
  const json::Value* source_value = stored->find("source");
  if (source_value == nullptr) co_return false;
  auto source = kavro::conversion::decode_conversion_source(*source_value);
  // The decoded source is a separate record inside the metadata, so it is held against the node as
  // well before it serves as the reference for the file.
  if (!source || source->path != path || source->sha256 != node_sha || source->size != *node_size) co_return false;

  auto live = co_await authority_live(session, cw_text(candidate, "authority"), id);
  if (!live) co_return std::unexpected(std::move(live.error()));
  if (!*live) co_return false;
  auto policy = co_await resolve_for(session, operation, path);
  // A policy that does not resolve, or a file that cannot be captured below, makes the candidate
  // not current instead of ending the run, so the scan can go on to the next one.
  if (!policy) co_return false;
  auto snapshot = co_await kavro::conversion::capture_conversion_snapshot(session, path, policy->plan.max_input_bytes);
  if (!snapshot) co_return false;
  // The last test is against the file as it is now; the comparisons before it only show that the
  // database agrees with itself.
  co_return snapshot->source.sha256 == node_sha &&
      snapshot->source.size == *node_size&& kavro::conversion::same_conversion_source(*source, snapshot->source);
}

// Up to eight stale requests, oldest first, until one goes back into the slot.
boost::asio::awaitable<std::expected<void, StepError>> requeue_stale(session::ServiceSession& session) {
  // Keeps a candidate from coming up twice in one scan. Moving it back is not enough for that,
  // because the result of that update is ignored and a row without a readable attempt is not moved
  // at all.
  std::vector<json::Value> seen;
  for (int looked = 0; looked < 8; ++looked) {
    const ServiceBindings candidate_bindings = cw_binding("seen", json::Value::array(seen));
    auto candidate = co_await cw_sql(session, kNextStale, candidate_bindings);
    if (!candidate) co_return std::unexpected(std::move(candidate.error()));
    if (!candidate->is_object()) co_return std::expected<void, StepError>{};
    const std::string id = cw_text(*candidate, "id");
    const auto attempt = cw_attempt(*candidate);
    auto current = co_await stale_still_current(session, *candidate);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (*current) {
      // Another writer may have taken the slot meanwhile; the pending select decides.
      auto requeued = co_await session::session_query_with_bindings(session, std::string(kRequeueStale),
                                                                    cw_request_bindings(id, *attempt));
      (void)requeued;
      // Ends the scan even if the update failed or matched nothing: there is one slot to fill, and
      // carry_pending reads afterwards what it really holds.
      co_return std::expected<void, StepError>{};
    }
    if (attempt) {
      auto moved = co_await session::session_query_with_bindings(session, std::string(kPutBackStale),
                                                                 cw_request_bindings(id, *attempt));
      (void)moved;
    }
    seen.push_back(cw_text_value(id));
  }
  co_return std::expected<void, StepError>{};
}

// Path, operation, id and attempt are required, and a row without one of them ends the run with an
// error. A missing authority, node or deadline is tolerated here; a missing node is left to the
// checks in carry_pending.
std::expected<PendingRequest, StepError> read_pending(const json::Value& row) {
  PendingRequest r;
  const json::Value* path = row.find("path");
  if (path == nullptr || !path->is_string()) return std::unexpected(StepError::text("conversion path missing"));
  const json::Value* operation = row.find("operation");
  if (operation == nullptr || !operation->is_string())
    return std::unexpected(StepError::text("conversion operation missing"));
  const json::Value* id = row.find("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(StepError::text("conversion request missing"));
  const auto attempt = cw_attempt(row);
  if (!attempt) return std::unexpected(StepError::text("conversion attempt missing"));
  r.path = path->as_string();
  r.operation = operation->as_string();
  r.id = id->as_string();
  r.attempt = *attempt;
  const json::Value* authority = row.find("authority");
  r.authority = authority != nullptr && authority->is_string() ? authority->as_string() : "administrator";
  if (const json::Value* node = row.find("node")) r.node = *node;
  r.expires_at = cw_text(row, "expires_at");
  return r;
}

json::Value conversion_metadata(const session::AdmittedModule& module, const session::ServiceSession& session,
                                const PendingRequest& request, const json::Value& node,
                                const ai::conversion::ConversionPolicy& policy,
                                const kavro::conversion::ConversionSource& source) {
  // The members are listed in the order of their names. settled_metadata finds the place for its
  // extra member by that order, so a new member has to go in at its sorted position.
  std::vector<json::Member> m;
  m.push_back({"attempt", cw_int_value(request.attempt), {}});
  m.push_back({"expires_at", cw_text_value(request.expires_at), {}});
  m.push_back({"module", cw_text_value(module.label()), {}});
  m.push_back({"node_created_at", cw_text_value(cw_text(node, "created_at")), {}});
  m.push_back({"operation", cw_text_value(request.operation), {}});
  m.push_back({"policy_fingerprint", cw_text_value(policy.policy_fingerprint), {}});
  m.push_back({"request", cw_text_value(request.id), {}});
  m.push_back({"size", cw_u64_value(source.size), {}});
  m.push_back({"source", kavro::conversion::conversion_source_json(source), {}});
  m.push_back({"source_path", cw_text_value(request.path), {}});
  m.push_back({"source_sha256", cw_text_value(source.sha256), {}});
  m.push_back({"stage", cw_text_value(session.stage), {}});
  m.push_back({"state", cw_text_value("processing"), {}});
  return json::Value::object(std::move(m));
}

// The metadata with `state` replaced and, when given, one member more,
// keeping the members in order of their names.
json::Value settled_metadata(json::Value metadata, std::string_view state, std::string_view extra_name = {},
                             std::string extra_value = {}) {
  auto& members = metadata.members();
  for (auto& member : members) {
    if (member.name == "state") member.value = cw_text_value(state);
  }
  if (!extra_name.empty()) {
    // Stops at the first name that is not smaller: "body_sha256" and "diagnostic" both land
    // between "attempt" and "expires_at".
    auto at = members.begin();
    while (at != members.end() && at->name < extra_name) ++at;
    members.insert(at, json::Member{std::string(extra_name), cw_text_value(extra_value), {}});
  }
  return metadata;
}

// The claim uses this too, with no body, since it takes the same request, attempt and metadata.
ServiceBindings settle_bindings(const PendingRequest& request, json::Value metadata, std::optional<std::string> body) {
  ServiceBindings b = cw_request_bindings(request.id, request.attempt);
  b.emplace_back("metadata", std::move(metadata));
  if (body) b.emplace_back("body", cw_text_value(*body));
  return b;
}

// Whether the policy still resolves to the same settings and credential.
boost::asio::awaitable<bool> policy_unchanged(session::ServiceSession& session, const PendingRequest& request,
                                              const ai::conversion::ConversionPolicy& policy) {
  // A policy that no longer resolves counts as changed. The credential is compared besides the
  // fingerprint, so both have to match.
  auto again = co_await resolve_for(session, request.operation, request.path);
  co_return again && again->policy_fingerprint == policy.policy_fingerprint &&
      again->plan.credential == policy.plan.credential;
}

boost::asio::awaitable<std::expected<bool, StepError>> still_processing(session::ServiceSession& session,
                                                                        const PendingRequest& request) {
  const std::string_view sql =
      request.authority == "module_policy" ? kPolicyStillProcessing : kAdministratorStillProcessing;
  const ServiceBindings live_bindings = cw_request_bindings(request.id, request.attempt);
  auto live = co_await cw_sql(session, sql, live_bindings);
  if (!live) co_return std::unexpected(std::move(live.error()));
  co_return cw_true(*live);
}

// The request of the slot, from its checks to its settlement. S1 is
// consumed on every road.
boost::asio::awaitable<std::expected<void, StepError>> carry_pending(session::AdmittedModule& module,
                                                                     session::ServiceSession s1) {
  const ServiceBindings no_bindings_row;
  auto row = co_await cw_sql(s1, kPending, no_bindings_row);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // No row means that the slot is empty or its holder is not pending, for example already
  // processing, so there is nothing to do in this call.
  if (!row->is_object()) co_return cw_finish(std::move(s1));
  auto read = read_pending(*row);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const PendingRequest request = std::move(*read);

  const ServiceBindings node_bindings = cw_binding("id", request.node);

  auto node = co_await cw_sql(s1, kNode, node_bindings);
  if (!node) co_return std::unexpected(std::move(node.error()));

  auto live = co_await authority_live(s1, request.authority, request.id);
  if (!live) co_return std::unexpected(std::move(live.error()));
  if (!*live || !kavro::conversion::parse_conversion_operation(request.path, request.operation)) {
    ServiceBindings b = cw_request_bindings(request.id, request.attempt);
    // A module policy request becomes stale, which leaves it open to a later scan by
    // requeue_stale. An administrator's request becomes failed, which that scan does not select.
    b.emplace_back("state", cw_text_value(request.authority == "module_policy" ? "stale" : "failed"));
    auto updated = co_await cw_sql(s1, kSetPendingState, b);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return cw_finish(std::move(s1));
  }

  auto policy = co_await resolve_for(s1, request.operation, request.path);
  if (!policy) {
    const ServiceBindings failed_bindings = cw_request_bindings(request.id, request.attempt);
    auto failed = co_await cw_sql(s1, kFailPending, failed_bindings);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return cw_finish(std::move(s1));
  }

  auto snapshot =
      co_await kavro::conversion::capture_conversion_snapshot(s1, request.path, policy->plan.max_input_bytes);
  // Must come before the general test below: a file over the plan's limit fails the request, while
  // other capture errors are treated as a database that lags behind the tree.
  if (!snapshot && snapshot.error().kind() == repo::RepoCommitError::Kind::kTooLarge) {
    const ServiceBindings failed_bindings = cw_request_bindings(request.id, request.attempt);
    auto failed = co_await cw_sql(s1, kFailPending, failed_bindings);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return cw_finish(std::move(s1));
  }
  // The node row has to describe the very bytes that were captured. If it does not, nothing is
  // claimed and a reconciliation is requested, so that the database can catch up with the file
  // first.
  if (!snapshot || !node->is_object() || cw_text(*node, "content_sha256") != snapshot->source.sha256 ||
      cw_u64(*node, "byte_size") != snapshot->source.size) {
    const ServiceBindings lagging_bindings = cw_request_bindings(request.id, request.attempt);
    auto lagging = co_await cw_sql(s1, kNotReconciled, lagging_bindings);
    if (!lagging) co_return std::unexpected(std::move(lagging.error()));
    co_return cw_finish(std::move(s1));
  }

  // Stays unchanged from here on: the claim stores it as processing, and each later outcome is a
  // copy with the state replaced.
  const json::Value metadata = conversion_metadata(module, s1, request, *node, *policy, snapshot->source);
  ServiceBindings claim_bindings = settle_bindings(request, metadata, std::nullopt);
  auto claimed = co_await cw_sql(s1, kClaim, claim_bindings);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // Any answer but true means the claim was not won, so the request is left as it is and no
  // conversion starts.
  if (!cw_true(*claimed)) co_return cw_finish(std::move(s1));

  const std::uint64_t max_bytes = policy->plan.max_input_bytes;
  // The file and the policy were read before the claim and may have changed since. The three tests
  // run in turn, each only if the one before it passed, and the conversion starts only when all of
  // them hold.
  bool unchanged = co_await kavro::conversion::conversion_source_unchanged(s1, snapshot->source, max_bytes);
  if (unchanged) unchanged = co_await policy_unchanged(s1, request, *policy);
  if (unchanged) {
    auto processing = co_await still_processing(s1, request);
    if (!processing) co_return std::unexpected(std::move(processing.error()));
    unchanged = *processing;
  }
  if (!unchanged) {
    const ServiceBindings settled_bindings =
        settle_bindings(request, settled_metadata(metadata, "stale"), std::nullopt);
    auto settled = co_await cw_sql(s1, kSettleWithoutBody, settled_bindings);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return cw_finish(std::move(s1));
  }

  // Moves the bytes out of the snapshot. Only snapshot->source may be used after this, and the
  // checks below still need it.
  auto converted = co_await ai::conversion::run_conversion(policy->plan, std::move(snapshot->bytes));

  // The first session is finished before the second is opened. If either step fails, the converted
  // text is dropped and the request is not settled by this call.
  if (auto finished = cw_finish(std::move(s1)); !finished) co_return finished;
  auto second = co_await session::open_dedidiv_service_session(module);
  if (!second) co_return std::unexpected(StepError::text(second.error().text()));
  session::ServiceSession& s2 = *second;

  // Repeats the checks on the second session, because the file or the policy may have changed
  // while the conversion ran.
  bool current = co_await kavro::conversion::conversion_source_unchanged(s2, snapshot->source, max_bytes);
  if (current) current = co_await policy_unchanged(s2, request, *policy);
  if (current && request.authority == "module_policy") {
    auto policy_live = co_await conversion_policy_current(s2, request.id);
    // An error from this question counts as not current, so the request is still settled, as
    // stale, instead of ending the run.
    current = policy_live && *policy_live;
  }
  json::Value outcome;
  std::optional<std::string> body;
  // Staleness is tested first, so a conversion that failed on an outdated source is recorded as
  // stale, not failed. Empty text is a state of its own and carries no body.
  if (!current) {
    outcome = settled_metadata(metadata, "stale");
  } else if (!converted) {
    outcome = settled_metadata(metadata, "failed", "diagnostic", conversion_failure_code(converted.error().message));
  } else if (converted->empty()) {
    outcome = settled_metadata(metadata, "empty");
  } else {
    // The digest must be taken before the text is moved into body on the next line.
    outcome = settled_metadata(metadata, "ready", "body_sha256", kavro::conversion::source_sha256_text(*converted));
    body = std::move(*converted);
  }
  const bool with_body = body.has_value();
  ServiceBindings settle = settle_bindings(request, std::move(outcome), std::move(body));
  if (!with_body) settle.emplace_back("body", json::Value{});
  auto settled = co_await cw_sql(s2, with_body ? kSettleWithBody : kSettleWithoutBody, settle);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  bool changed_after = false;
  // The file can still change between the check above and the settlement, so it is compared once
  // more after the settlement landed. If it was not accepted, there is nothing to take back.
  if (cw_true(*settled))
    changed_after = !co_await kavro::conversion::conversion_source_unchanged(s2, snapshot->source, max_bytes);
  if (changed_after) {
    ServiceBindings b = cw_request_bindings(request.id, request.attempt);
    b.emplace_back("node", request.node);
    auto dropped = co_await cw_sql(s2, kDropChangedBody, b);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  }
  co_return cw_finish(std::move(s2));
}

}  // namespace

// Matches the whole text and nothing less: "provider_timeout" is kept, while "provider_timeout: 30
// s" becomes "conversion_failed". Free text from a failure thus does not reach the stored
// diagnostic.
std::string conversion_failure_code(std::string_view code) {
  for (const auto known : kKnownFailureCodes) {
    if (code == known) return std::string(known);
  }
  return "conversion_failed";
}

boost::asio::awaitable<std::expected<bool, StepError>> conversion_policy_current(session::ServiceSession& session,
                                                                                 std::string request) {
  const ServiceBindings answer_bindings = cw_binding("request", cw_text_value(request));
  auto answer = co_await cw_sql(session, kPolicyCurrent, answer_bindings);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A missing request gives false, not an error; the error side is left for a statement that
  // failed.
  co_return cw_true(*answer);
}

// The order matters: overdue requests are expired before the slot is looked at, and the slot is
// refilled before carry_pending reads it, so a requeued request can be converted in the same call.
Step<void> process_conversion_request(session::AdmittedModule& module) {
  auto opened = co_await session::open_dedidiv_service_session(module);
  if (!opened) co_return std::unexpected(StepError::text(opened.error().text()));
  session::ServiceSession s1 = std::move(*opened);
  const ServiceBindings no_bindings_expired;
  auto expired = co_await cw_sql(s1, kExpireOverdue, no_bindings_expired);
  if (!expired) co_return std::unexpected(std::move(expired.error()));
  const ServiceBindings no_bindings_holder;
  auto holder = co_await cw_sql(s1, kSlotHolder, no_bindings_holder);
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  // Stale requests are scanned only when no request holds the slot, whatever state the holder is
  // in.
  if (holder->is_null()) {
    auto scanned = co_await requeue_stale(s1);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  }
  // Hands the session over for good; carry_pending finishes it, so nothing here may use it
  // afterwards.
  co_return co_await carry_pending(module, std::move(s1));
}

}  // namespace kavro::module_repo::conversion
