#include "session/request_admission.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "registry/admission_route.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/admin_above.hpp"
#include "session/descendant_account.hpp"
#include "session/root_admission_reads.hpp"
#include "session/target_principal.hpp"
#include "session/user_projection.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using module::ModuleSubstrateError;

// The outcome of an attempt that created `account` and did not end with a
// session, once the account has been removed again (or could not be).
boost::asio::awaitable<CredentialOutcome> remove_after_failure(CredentialOutcome outcome, const db::DbClient& target,
                                                               const CreatedAccount& account,
                                                               const registry::ModuleChain& chain) {
  auto removed = co_await remove_descendant_account(target, account, chain);
  if (removed) co_return outcome;
  const auto* failed = std::get_if<CredentialFailed>(&outcome);
  const std::string admission = failed != nullptr ? failed->error.text() : std::string(kAdmissionChangedText);
  co_return CredentialFailed{
      s::DescendantAccountLeftBehind{fmt::format("{}; admission: {}", removed.error(), admission)}};
}

// A kept session's place: one per caller and target database.
std::string kept_session_key(const AdmissionRequest& request, const db::DbClient& target_client) {
  std::vector<json::Value> parts;
  for (const std::string* v :
       {&request.subject, &request.stage, &target_client.endpoint, &target_client.ns, &target_client.database}) {
    parts.push_back(json::Value::string(*v));
  }
  return json::write_compact(json::Value::array(std::move(parts)));
}

// Every fact a kept session was opened under: a session is handed out again
// only when each is the same, and an administrator's account was provisioned
// from this very profile (a changed name, address or right opens afresh,
// which provisions again).
std::string kept_session_facts(const registry::ModuleRef& target, const registry::AdmissionRoute& route,
                               const registry::ModuleChain& chain, const std::optional<json::Value>& profile) {
  std::vector<json::Value> parts;
  const auto text = [&](std::string v) { parts.push_back(json::Value::string(std::move(v))); };
  text(target.text());
  text(route.home.text());
  text(route.issuer ? route.issuer->text() : "");
  for (const auto& entry : chain) {
    text(entry.module.text());
    text(entry.key);
  }
  parts.push_back(profile ? *profile : json::Value());
  return json::write_compact(json::Value::array(std::move(parts)));
}

boost::asio::awaitable<CredentialOutcome> request_attempt(
    const AdmissionRequest& request, std::optional<RootAdmissionReads>* first_reads,
    std::optional<std::expected<json::Value, error::LibError>>* landed, const db::DbClient& root_client,
    const config::EnvConfig& settings, CredentialSteps& steps) {
  if (!module::parse_user_record_id(request.subject)) {
    co_return CredentialFailed{s::MissingUserProjection{request.subject}};
  }
  std::optional<RootAdmissionReads> given = std::exchange(*first_reads, std::nullopt);
  if (!given) {
    auto read = co_await read_root_admission(root_client, request.subject, request.root_module);
    given.emplace(std::move(read));
  }
  RootAdmissionReads& reads = *given;
  const auto& projection = reads.projection;
  if (!projection) co_return CredentialFailed{s::RegistryReadFailed{projection.error().text()}};
  if (!*projection) co_return CredentialFailed{s::MissingUserProjection{request.subject}};
  const UserProjection& caller = **projection;

  auto& snapshot = reads.snapshot;
  if (!snapshot) co_return CredentialFailed{s::RegistryReadFailed{snapshot.error().text()}};
  const registry::ModuleId target_id =
      request.target_module ? registry::ModuleId(*request.target_module) : caller.home.module;
  auto target = registry::lookup_registry_module(*snapshot, target_id);
  if (!target) co_return CredentialFailed{std::move(target.error())};
  auto route = registry::admission_route(*snapshot, caller.home, *target);
  if (!route) co_return CredentialFailed{std::move(route.error())};
  auto chain = registry::resolve_module_chain(*snapshot, *target);
  if (!chain) co_return CredentialFailed{std::move(chain.error())};
  auto connection = co_await db::module_system_connection(settings, target->module.text(), request.stage);
  if (!connection) co_return CredentialFailed{s::TargetSessionGrantFailed{connection.error().text()}};
  const db::DbClient& target_client = *connection;

  auto& admin_row = reads.admin;
  if (!admin_row) co_return CredentialFailed{std::move(admin_row.error())};
  std::optional<json::Value> profile;
  if (*admin_row) {
    profile = provision_profile(**admin_row, true);
  } else {
    auto above = co_await module_admin_above(settings, request.stage, *chain, caller.id);
    if (!above) co_return CredentialFailed{std::move(above.error())};
    if (*above) profile = provision_profile(**above, true);
  }
  const std::string kept_key = request.kept != nullptr ? kept_session_key(request, target_client) : "";
  const std::string kept_facts = request.kept != nullptr ? kept_session_facts(*target, *route, *chain, profile) : "";
  auto credential_for = [&](std::string principal_user,
                            std::optional<std::expected<SessionGrant, error::LibError>> issued) {
    return SessionCredentialRequest{
        *route,           ExpectedTarget{target->module.text(), target->incarnation.text(), request.stage, *chain},
        target_client,    std::move(principal_user),
        caller.id,        &root_client,
        &*snapshot,       request.companion,
        request.write,    landed,
        std::move(issued)};
  };
  if (request.kept != nullptr) {
    if (auto kept = request.kept->take(kept_key, kept_facts)) {
      auto outcome = co_await request_kept_session_credential(credential_for(kept->principal, std::nullopt),
                                                              std::move(kept->client), steps);
      if (std::holds_alternative<CredentialReady>(outcome)) co_return outcome;
      request.kept->forget(kept_key);
      if (std::holds_alternative<CredentialAdmissionChanged>(outcome)) co_return outcome;
      // The kept session itself may be what failed (its token ended early,
      // say): the call goes on as though none had been kept, so a refusal is
      // the fresh admission's.
    }
  }
  TargetPrincipal principal;
  std::optional<std::expected<SessionGrant, error::LibError>> issued;
  if (profile) {
    // An administrator of the root, or of a module above the target by that
    // module's own decision, administers every module below it, so her
    // account there is made on demand, as an administrator.
    auto provisioned =
        co_await steps.provision(target_client, caller.id, caller.id, target->incarnation.text(), *profile);
    auto& outcome = provisioned.principal;
    if (!outcome) co_return CredentialFailed{std::move(outcome.error())};
    principal = TargetPrincipal{caller.id, *outcome == ProvisionOutcome::kCreated};
    issued = std::move(provisioned.grant);
  } else {
    // Anyone else needs an account the target itself gave this origin, and
    // has there only the rights the target gave: one an administrator's
    // admission gave ends with the right above.
    auto found = co_await lookup_member_principal(target_client, caller.id, *target);
    if (!found) co_return CredentialFailed{std::move(found.error())};
    principal = TargetPrincipal{std::move(*found), false};
  }

  const CreatedAccount account{caller.id, caller.id, target->incarnation.text()};
  const registry::ModuleChain target_chain = *chain;
  auto outcome = co_await request_session_credential(credential_for(principal.user, std::move(issued)), steps);
  if (!principal.created) {
    if (auto* ready = std::get_if<CredentialReady>(&outcome); ready != nullptr && request.kept != nullptr) {
      request.kept->keep(kept_key, kept_facts, KeptSession{ready->session.client, principal.user});
    }
    co_return outcome;
  }
  if (auto* ready = std::get_if<CredentialReady>(&outcome)) {
    request::set_created_principal(ready->session, caller.id);
    co_return outcome;
  }
  co_return co_await remove_after_failure(std::move(outcome), target_client, account, target_chain);
}

}  // namespace

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> admit_request(
    AdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings) {
  DatabaseCredentialSteps steps;
  SteadyAdmissionClock clock;
  co_return co_await admit_request(std::move(request), root_client, settings, steps, clock);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> admit_request(
    AdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
    CredentialSteps& steps, AdmissionClock& clock) {
  // Not a coroutine itself: each call starts a fresh attempt on the
  // caller's objects, which outlive the loop.
  std::optional<RootAdmissionReads> first_reads = std::exchange(request.first_reads, std::nullopt);
  // The answer of request.write once an attempt landed it.
  std::optional<std::expected<json::Value, error::LibError>> landed;
  const AdmissionAttempt next = [&] {
    return request_attempt(request, &first_reads, &landed, root_client, settings, steps);
  };
  co_return co_await run_admission_attempts(next, clock);
}

}  // namespace kavro::session
