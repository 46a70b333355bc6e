/*
 * Opens a signed-in session for an admitted module and judges the database replies met on the way.
 * Opening first compares the admission with a fresh registry read and runs a revalidation query,
 * and only then looks up the service principal, obtains a grant, signs in and checks what the new
 * session says about itself. A failure in the first half leaves the admission usable for another
 * attempt; one in the second half marks it poisoned, and later opens are refused at once. The
 * session is handed out only after every attested fact has matched.
 */
#include "session/service_session.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "db/record_id.hpp"
#include "db/signin.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "module/session_field.hpp"
#include "session/session_attestation.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {
namespace {

namespace sub = module::substrate;
using module::ModuleSubstrateError;

constexpr std::string_view kServiceTable = "module_service";

// LIMIT 2 is enough to tell one match from several without reading them all: two rows already mean
// the principal is not unique.
constexpr std::string_view kPrincipalLookup =
    "RETURN SELECT id, enabled, is_admin FROM module_service WHERE module_id = $module_id AND module_incarnation = "
    "<uuid>$module_incarnation AND stage = $stage AND service = $service LIMIT 2;";

ModuleSubstrateError lookup_failed(std::string text) { return sub::TargetPrincipalLookupFailed{std::move(text)}; }
ModuleSubstrateError grant_failed(std::string text) { return sub::TargetSessionGrantFailed{std::move(text)}; }

// A missing field is an error, not false, so a row of unexpected shape is reported as a failed
// lookup rather than as an inactive principal.
std::expected<bool, ModuleSubstrateError> required_bool(const json::Value& row, std::string_view name) {
  const auto* v = row.find(name);
  if (v == nullptr || !v->is_bool())
    return std::unexpected(lookup_failed(fmt::format("{} is missing or not a bool", name)));
  return v->as_bool();
}

// The key of a module_service record id, or nothing when it is no simple
// token. The database quotes a token with a leading digit or a hyphen (as a
// generated id may have).
std::optional<std::string> service_token(std::string_view id) {
  auto key = db::read_record_key(id, kServiceTable);
  if (!key) return std::nullopt;
  // The token must also equal the key it was read from; a key that the check would alter is
  // refused.
  auto token = module::check_record_id_token(*key, kServiceTable);
  if (!token || *token != *key) return std::nullopt;
  return std::move(*token);
}

// Steps 6 to 11 of the open: everything after the ancestry was pinned. Any
// failure here may leave a grant or a sign-in behind, so the caller poisons.
boost::asio::awaitable<std::expected<ServiceSession, ModuleSubstrateError>> sign_in_principal(
    const AdmittedModule& admitted) {
  const auto& module_id = admitted.ref.module.text();
  const auto& incarnation = admitted.ref.incarnation.text();

  db::QueryBindings lookup(admitted.module, std::string(kPrincipalLookup));
  lookup.bind("module_id", module_id)
      .bind("module_incarnation", incarnation)
      .bind("stage", admitted.stage)
      .bind("service", kDedidivService);
  auto rows = co_await db::query_statement(std::move(lookup));
  if (!rows) co_return std::unexpected(lookup_failed(rows.error().text()));
  // The rows are judged before anything is granted, so a missing, duplicate or inactive principal
  // ends the open with no grant made.
  auto principal = parse_service_principal_rows(module_id, admitted.stage, *rows);
  if (!principal) co_return std::unexpected(std::move(principal.error()));

  auto key = db::read_record_key(*principal, kServiceTable);
  if (!key) {
    co_return std::unexpected(grant_failed(
        error::LibError::db(fmt::format("target subject `{}` is not a module_service record", *principal)).text()));
  }
  // The token goes into the statement text below rather than into a binding, so it has to pass the
  // check first.
  auto token = module::check_record_id_token(*key, kServiceTable);
  if (!token) co_return std::unexpected(grant_failed(token.error().text()));

  // ACCESS statements take no bound record: the id is written as the
  // database reads it back.
  db::QueryBindings grant_query(admitted.module, fmt::format("ACCESS {} GRANT FOR RECORD {};", kModuleServiceAccess,
                                                             db::record_id_text(kServiceTable, *token)));
  auto granted = co_await db::query_statement(std::move(grant_query));
  if (!granted) co_return std::unexpected(grant_failed(granted.error().text()));
  auto grant = parse_access_grant_response(kModuleServiceAccess, *granted);
  if (!grant) co_return std::unexpected(grant_failed(grant.error().text()));

  // The grant and the revocation run on the admitted module's own connection; the client returned
  // here is the one the session will use.
  auto signed_in = co_await db::refresh_signin(admitted.module, kModuleServiceAccess, grant->key);
  if (!signed_in) co_return std::unexpected(grant_failed(signed_in.error().text()));
  auto& [client, refresh] = *signed_in;

  // The session lives on its access token alone: a refresh credential it
  // could renew itself with is retired at once.
  if (refresh) {
    // The grant id also becomes statement text and is checked for that reason. A failed revocation
    // fails the open, so no session is returned while its refresh credential may still be valid.
    auto grant_id = parse_refresh_grant_id(kModuleServiceAccess, *refresh);
    if (!grant_id) co_return std::unexpected(grant_failed(grant_id.error().text()));
    auto checked = module::check_record_id_token(*grant_id, "module_service grant id");
    if (!checked) co_return std::unexpected(grant_failed(checked.error().text()));
    db::QueryBindings revoke(admitted.module,
                             fmt::format("ACCESS {} REVOKE GRANT {};", kModuleServiceAccess, *checked));
    auto revoked = co_await db::query_statement(std::move(revoke));
    if (!revoked) co_return std::unexpected(grant_failed(revoked.error().text()));
  }

  // The client's own idea of its scope is compared first, without a query; the attestation then
  // asks the database the same.
  auto ns_ok = module::expect_session_field("configured namespace", client.ns, admitted.module.ns);
  if (!ns_ok) co_return std::unexpected(std::move(ns_ok.error()));
  auto db_ok = module::expect_session_field("configured database", client.database, admitted.module.database);
  if (!db_ok) co_return std::unexpected(std::move(db_ok.error()));

  auto attestation = co_await read_session_attestation(client);
  if (!attestation) co_return std::unexpected(sub::AttestationFailed{attestation.error().text()});
  const auto& a = *attestation;
  const std::pair<std::string_view, const std::optional<std::string>*> facts[] = {
      {"namespace", &a.ns},
      {"session namespace", &a.session_namespace},
      {"database", &a.database},
      {"session database", &a.session_database},
      {"access", &a.access},
      {"module_id", &a.auth_module_id},
      {"module_incarnation", &a.auth_module_incarnation},
      {"stage", &a.auth_stage},
      {"service", &a.auth_service}};
  // Matched to `facts` by index, so both lists must keep the same order and length. Entry 4
  // compares "access" with kModuleServiceAccess and entry 6 the incarnation; namespace and
  // database each appear twice because the connection's and the session's values are attested
  // separately.
  const std::string_view expected[] = {module_id, module_id,   admitted.stage, admitted.stage, kModuleServiceAccess,
                                       module_id, incarnation, admitted.stage, kDedidivService};
  for (std::size_t i = 0; i < std::size(facts); ++i) {
    auto same = module::expect_session_field(facts[i].first, *facts[i].second, expected[i]);
    if (!same) co_return std::unexpected(std::move(same.error()));
  }
  // Anything other than true refuses the session, although the lookup already saw both flags set:
  // they may have changed since, and this is the signed-in record's own view.
  if (a.auth_enabled != true || a.auth_is_admin != true) co_return std::unexpected(sub::InactivePrincipal{});
  if (!a.auth_id) co_return std::unexpected(sub::UnauthenticatedSession{});
  // Compared with the full record id from the lookup, so a sign-in that ended up as another
  // service record is refused even if its other fields match.
  auto same_principal = module::expect_session_field("service principal", a.auth_id, *principal);
  if (!same_principal) co_return std::unexpected(std::move(same_principal.error()));

  // Filled in only after the last check; the scope fields come from the admission, which the
  // checks above have shown equal to the attested values.
  ServiceSession session;
  session.client = std::move(client);
  session.ns = module_id;
  session.database = admitted.stage;
  session.module_id = module_id;
  session.incarnation = incarnation;
  session.stage = admitted.stage;
  session.principal = std::move(*principal);
  session.repo.tenant = admitted.module.customer;
  session.repo.auth_id = session.principal;
  session.repo.module_root = admitted.module_root;
  session.repo.chain.reserve(admitted.chain.size());
  // The chain is copied as text entries in its existing order, so the session does not refer back
  // to the admission.
  for (const auto& entry : admitted.chain) {
    session.repo.chain.push_back({entry.module.module.text(), entry.module.incarnation.text(), entry.key});
  }
  co_return session;
}

}  // namespace

// An error without a binding() is the poisoned case, which has no further cause to print.
std::string ModuleServiceError::text() const {
  if (const auto* e = binding()) return fmt::format("module service admission failed: {}", e->text());
  return "module service admission is poisoned after ambiguous post-pin failure";
}

std::expected<std::string, ModuleSubstrateError> parse_service_principal_rows(std::string_view module_id,
                                                                              std::string_view stage,
                                                                              const json::Value& reply) {
  if (!reply.is_array()) {
    return std::unexpected(
        lookup_failed(fmt::format("target service lookup returned non-array value: {}", json::write_compact(reply))));
  }
  const auto& rows = reply.items();
  // No row and two rows are both failed lookups, with different messages; the service never picks
  // one of several principals.
  if (rows.empty()) {
    return std::unexpected(
        lookup_failed(fmt::format("module `{}` stage `{}` has no exact DEDIDIV service principal", module_id, stage)));
  }
  if (rows.size() > 1) {
    return std::unexpected(lookup_failed(
        fmt::format("module `{}` stage `{}` has more than one exact DEDIDIV service principal", module_id, stage)));
  }
  const auto& row = rows.front();
  if (!row.is_object()) {
    return std::unexpected(
        lookup_failed(fmt::format("target service lookup returned non-array value: {}", json::write_compact(reply))));
  }
  auto enabled = required_bool(row, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto is_admin = required_bool(row, "is_admin");
  if (!is_admin) return std::unexpected(std::move(is_admin.error()));
  // A principal must be both enabled and an administrator: enabled = true with is_admin = false
  // gives InactivePrincipal.
  if (!*enabled || !*is_admin) return std::unexpected(sub::InactivePrincipal{});
  const auto* id = row.find("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(lookup_failed("id is missing or not a string"));
  // The token is only tested here; the id is returned in full, as the later comparison with the
  // attested id needs it.
  if (!service_token(id->as_string())) {
    return std::unexpected(
        lookup_failed(fmt::format("target service lookup returned non-module_service record `{}`", id->as_string())));
  }
  return id->as_string();
}

// Collects the snapshot's entries for the root and each chain link, in that order, and builds the
// query from them; a chain of 2 links gives 3 entries. Nothing is returned when the snapshot lacks
// one of them, which the caller reports as a stale module.
std::optional<RevalidationQuery> build_service_revalidation(const registry::RegistrySnapshot& snapshot,
                                                            const module::ModuleId& root,
                                                            const registry::ModuleChain& chain) {
  RevalidationInput input;
  input.modules.reserve(chain.size() + 1);
  auto root_entry = snapshot.modules.find(root);
  if (root_entry == snapshot.modules.end()) return std::nullopt;
  input.modules.push_back(root_entry->second);
  for (const auto& link : chain) {
    auto entry = snapshot.modules.find(link.module.module);
    if (entry == snapshot.modules.end()) return std::nullopt;
    input.modules.push_back(entry->second);
  }
  return build_revalidation_query(input);
}

boost::asio::awaitable<std::expected<ServiceSession, ModuleServiceError>> open_dedidiv_service_session(
    AdmittedModule& admitted) {
  if (admitted.poisoned) co_return std::unexpected(ServicePoisoned{});
  const module::ModuleId root(admitted.root_module);

  auto snapshot = co_await registry::read_registry_rows(root, admitted.registry);
  if (!snapshot) co_return std::unexpected(ModuleSubstrateError(sub::RegistryReadFailed{snapshot.error().text()}));
  auto current = registry::lookup_registry_module(*snapshot, admitted.ref.module);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The admission may be older than this read, so both the reference and the chain must still
  // equal what was admitted; a difference means StaleModule and the service has to admit again.
  if (*current != admitted.ref) co_return std::unexpected(ModuleSubstrateError(sub::StaleModule{admitted.ref}));
  auto chain = registry::resolve_module_chain(*snapshot, admitted.ref);
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  if (*chain != admitted.chain) co_return std::unexpected(ModuleSubstrateError(sub::StaleModule{admitted.ref}));

  auto revalidation = build_service_revalidation(*snapshot, root, *chain);
  if (!revalidation) co_return std::unexpected(ModuleSubstrateError(sub::StaleModule{admitted.ref}));
  db::QueryBindings pin(admitted.registry, std::move(revalidation->text));
  for (const auto& [name, value] : revalidation->bindings) pin.bind(name, value);
  // Must succeed before sign-in starts. An error at this point has created no grant, so the
  // admission is not poisoned.
  auto pinned = co_await db::query_statement(std::move(pin));
  if (!pinned) {
    co_return std::unexpected(ModuleSubstrateError(sub::AdmissionRevalidationFailed{pinned.error().text()}));
  }

  auto session = co_await sign_in_principal(admitted);
  if (!session) {
    // Set for every sign-in failure, even a plain lookup error, because the error does not tell
    // how far the steps got. The admission is taken by reference so that the mark outlasts this
    // call.
    admitted.poisoned = true;
    co_return std::unexpected(std::move(session.error()));
  }
  co_return std::move(*session);
}

// Takes the session by value, so a caller that moves it in gives it up here. An `ambiguous` flag
// still raised means the last statement's outcome is unknown, and the work then cannot be reported
// as finished.
std::expected<void, ModuleSubstrateError> ensure_work_terminalizable(ServiceSession session) {
  if (session.ambiguous) return std::unexpected(sub::TargetOperationFailed{std::string(kAmbiguousWork)});
  return {};
}

}  // namespace kavro::session
