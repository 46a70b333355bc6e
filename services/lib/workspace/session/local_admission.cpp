/*
 * Runs one admission attempt from a fresh registry read to a signed-in session, and has
 * run_admission_attempts repeat it. The public overloads form a chain: the shortest supplies the
 * credential steps, the next supplies the clock, and the last wraps attempt in a callable the loop
 * can start again. Within an attempt the first failing stage ends it as CredentialFailed.
 */
#include "session/local_admission.hpp"

#include "db/connection.hpp"
#include "registry/admission_route.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {
namespace {

using module::ModuleSubstrateError;
using module::substrate::RegistryReadFailed;
using module::substrate::TargetSessionGrantFailed;

boost::asio::awaitable<CredentialOutcome> attempt(const LocalAdmissionRequest& request, const db::DbClient& root_client,
                                                  const config::EnvConfig& settings, CredentialSteps& steps) {
  // Read again on every attempt, so a retry judges the registry as it is then, and the route,
  // chain and credential of one attempt all rest on the same snapshot.
  auto snapshot = co_await registry::read_registry_rows(registry::ModuleId(request.root_module), root_client);
  if (!snapshot) co_return CredentialFailed{RegistryReadFailed{snapshot.error().text()}};
  auto target = registry::lookup_registry_module(*snapshot, registry::ModuleId(request.target_module));
  if (!target) co_return CredentialFailed{std::move(target.error())};
  auto route = registry::admission_route(*snapshot, *target, *target);
  if (!route) co_return CredentialFailed{std::move(route.error())};
  auto chain = registry::resolve_module_chain(*snapshot, *target);
  if (!chain) co_return CredentialFailed{std::move(chain.error())};
  auto connection = co_await db::module_system_connection(settings, target->module.text(), request.stage);
  if (!connection) co_return CredentialFailed{TargetSessionGrantFailed{connection.error().text()}};
  auto user = co_await registry::lookup_local_user(*connection, request.subject);
  if (!user) co_return CredentialFailed{std::move(user.error())};

  // The route, chain and connection are moved in, but the root client and the snapshot go in as
  // plain pointers. The snapshot lives in this frame, so the credential request has to be awaited
  // here before the frame ends.
  SessionCredentialRequest credential{
      std::move(*route),
      ExpectedTarget{target->module.text(), target->incarnation.text(), request.stage, std::move(*chain)},
      std::move(*connection),
      request.subject,
      std::nullopt,
      &root_client,
      &*snapshot,
      request.companion};
  co_return co_await request_session_credential(std::move(credential), steps);
}

}  // namespace

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> resolve_admission_target(
    LocalAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings) {
  DatabaseCredentialSteps steps;
  // The inner admission holds steps by reference, and steps lives in this coroutine's frame;
  // awaiting here keeps it alive across all retries.
  co_return co_await resolve_admission_target(std::move(request), root_client, settings, steps);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> resolve_admission_target(
    LocalAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
    CredentialSteps& steps) {
  SteadyAdmissionClock clock;
  co_return co_await resolve_admission_target(std::move(request), root_client, settings, steps, clock);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> resolve_admission_target(
    LocalAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
    CredentialSteps& steps, AdmissionClock& clock) {
  // Not a coroutine itself: each call starts a fresh attempt on the
  // caller's objects, which outlive the loop.
  const AdmissionAttempt next = [&] { return attempt(request, root_client, settings, steps); };
  co_return co_await run_admission_attempts(next, clock);
}

}  // namespace kavro::session
