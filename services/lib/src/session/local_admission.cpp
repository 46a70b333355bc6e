/*
 * Admits a subject to a target module by going from the registry's rows to a session credential,
 * and repeats the whole attempt when its outcome allows that. An attempt shares no registry data
 * with the one before it. Two separate limits end the loop: changed admissions are counted, while
 * retryable failures are measured against the time since the start.
 */
#include "session/local_admission.hpp"

#include <chrono>

#include "async/timer.hpp"
#include "db/connection.hpp"
#include "registry/admission_route.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {
namespace {

using module::ModuleSubstrateError;
using module::substrate::NotAdmitted;
using module::substrate::RegistryReadFailed;
using module::substrate::TargetSessionGrantFailed;

// Retryable failures are retried while less than this has passed since the start.
constexpr std::chrono::seconds kRetryBudget{30};
// The pause between two tries of a retryable failure.
constexpr std::chrono::milliseconds kRetryPause{200};

// One pass in a fixed order, where later steps use what earlier ones found: the module row gives
// the route, the chain and the connection, and the connection finds the user. The first failure
// ends the pass as CredentialFailed. The rows are read anew here, so a repeated pass works on the
// registry as it is then.
boost::asio::awaitable<CredentialOutcome> attempt(const LocalAdmissionRequest& request, const db::DbClient& root_client,
                                                  const config::EnvConfig& settings, CredentialSteps& steps) {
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

  SessionCredentialRequest credential{
      std::move(*route),
      ExpectedTarget{target->module.text(), target->incarnation.text(), request.stage, std::move(*chain)},
      std::move(*connection),
      request.subject,
      std::nullopt,
      &root_client,
      &*snapshot};
  // The request holds a pointer to the local snapshot. Awaiting here, instead of handing the
  // awaitable on, keeps this frame and the snapshot in it alive until the credential is settled.
  co_return co_await request_session_credential(std::move(credential), steps);
}

}  // namespace

boost::asio::awaitable<std::expected<RequestSession, ModuleSubstrateError>> resolve_admission_target(
    LocalAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings) {
  // The steps live in this frame and are passed by reference, so the call below must be awaited
  // before this coroutine ends.
  DatabaseCredentialSteps steps;
  co_return co_await resolve_admission_target(std::move(request), root_client, settings, steps);
}

boost::asio::awaitable<std::expected<RequestSession, ModuleSubstrateError>> resolve_admission_target(
    LocalAdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
    CredentialSteps& steps) {
  const auto start = async::Clock::now();
  int restarts = 0;
  for (;;) {
    auto outcome = co_await attempt(request, root_client, settings, steps);
    if (auto* ready = std::get_if<CredentialReady>(&outcome)) co_return std::move(ready->session);
    if (auto* changed = std::get_if<CredentialAdmissionChanged>(&outcome)) {
      // The count rises before it is compared: with a limit of 3, the third change is refused and
      // only two repeats take place. A repeat after a change follows at once, without the retry
      // pause.
      if (++restarts >= kMaxAdmissionRestarts) {
        co_return std::unexpected(NotAdmitted{std::move(changed->route.home), std::move(changed->route.target)});
      }
      continue;
    }
    auto& error = std::get<CredentialFailed>(outcome).error;
    // A steady clock never reads earlier than the start, so no clamp is needed.
    const auto elapsed = async::Clock::now() - start;
    // The budget is looked at only between attempts; one already running is not cut short. The
    // cast drops fractions, so 29.9 s counts as 29 and still allows another try.
    if (!registry::is_retryable_registry_error(error) ||
        std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kRetryBudget) {
      co_return std::unexpected(std::move(error));
    }
    // The pause is cut to what is left of the budget: after 29.9 s it is 100 ms, not 200. The
    // check above has ensured that something is left.
    co_await async::sleep_for(std::min<async::Clock::duration>(kRetryPause, kRetryBudget - elapsed));
  }
}

}  // namespace kavro::session
