#include "session/request_admission.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "registry/admission_route.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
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

boost::asio::awaitable<CredentialOutcome> request_attempt(const AdmissionRequest& request,
                                                          std::optional<RootAdmissionReads>* first_reads,
                                                          std::optional<std::expected<json::Value, error::LibError>>* landed,
                                                          const db::DbClient& root_client,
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
  TargetPrincipal principal;
  std::optional<std::expected<SessionGrant, error::LibError>> issued;
  if (*admin_row) {
    // An administrator of the root administers every module below it, so its
    // account there is made on demand, as an administrator.
    auto provisioned = co_await steps.provision(target_client, caller.id, caller.id, target->incarnation.text(),
                                                provision_profile(**admin_row, true));
    auto& outcome = provisioned.principal;
    if (!outcome) co_return CredentialFailed{std::move(outcome.error())};
    principal = TargetPrincipal{caller.id, *outcome == ProvisionOutcome::kCreated};
    issued = std::move(provisioned.grant);
  } else {
    // Anyone else needs an account the target itself gave this origin.
    auto found = co_await lookup_target_principal(target_client, caller.id, *target);
    if (!found) co_return CredentialFailed{std::move(found.error())};
    principal = TargetPrincipal{std::move(*found), false};
  }

  const CreatedAccount account{caller.id, caller.id, target->incarnation.text()};
  const registry::ModuleChain target_chain = *chain;
  SessionCredentialRequest credential{
      std::move(*route),
      ExpectedTarget{target->module.text(), target->incarnation.text(), request.stage, std::move(*chain)},
      target_client,
      principal.user,
      caller.id,
      &root_client,
      &*snapshot,
      request.companion,
      request.write,
      landed,
      std::move(issued)};
  auto outcome = co_await request_session_credential(std::move(credential), steps);
  if (!principal.created) co_return outcome;
  if (auto* ready = std::get_if<CredentialReady>(&outcome)) {
    set_created_principal(ready->session, caller.id);
    co_return outcome;
  }
  co_return co_await remove_after_failure(std::move(outcome), target_client, account, target_chain);
}

}  // namespace

boost::asio::awaitable<std::expected<RequestSession, ModuleSubstrateError>> admit_request(
    AdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings) {
  DatabaseCredentialSteps steps;
  SteadyAdmissionClock clock;
  co_return co_await admit_request(std::move(request), root_client, settings, steps, clock);
}

boost::asio::awaitable<std::expected<RequestSession, ModuleSubstrateError>> admit_request(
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
