/*
 * Repeats an admission attempt until it yields a session, fails for good or uses up its allowance.
 * Registry changes are limited by count and passing failures by elapsed time, and both limits run
 * side by side over the whole loop.
 */
#include "session/admission_retry.hpp"

#include <algorithm>

#include "registry/admission_route.hpp"

namespace kavro::session {

async::Clock::time_point SteadyAdmissionClock::now() { return async::Clock::now(); }

boost::asio::awaitable<void> SteadyAdmissionClock::pause(async::Clock::duration duration) {
  co_await async::sleep_for(duration);
}

std::optional<async::Clock::duration> admission_retry_pause(const module::ModuleSubstrateError& error,
                                                            async::Clock::duration elapsed) {
  if (!registry::is_retryable_registry_error(error)) return std::nullopt;
  elapsed = std::max(elapsed, async::Clock::duration::zero());
  // Whole seconds count: 29.999 s still retries.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kAdmissionRetryBudget) return std::nullopt;
  // The last pause is cut to what is left of the budget: after 29.9 s it is 100 ms, not 200. The
  // check above guarantees that the remainder is positive.
  return std::min<async::Clock::duration>(kAdmissionRetryPause, kAdmissionRetryBudget - elapsed);
}

boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>> run_admission_attempts(
    const AdmissionAttempt& attempt, AdmissionClock& clock) {
  const auto start = clock.now();
  // Not reset by a passing failure in between. With a limit of 3, the first and second registry
  // change start over and the third ends in NotAdmitted.
  int restarts = 0;
  for (;;) {
    auto outcome = co_await attempt();
    if (auto* ready = std::get_if<CredentialReady>(&outcome)) co_return std::move(ready->session);
    if (auto* changed = std::get_if<CredentialAdmissionChanged>(&outcome)) {
      // Restarts neither wait nor reset the start: a later passing failure
      // still counts from the first attempt.
      if (++restarts >= kMaxAdmissionRestarts) {
        co_return std::unexpected(
            module::substrate::NotAdmitted{std::move(changed->route.home), std::move(changed->route.target)});
      }
      continue;
    }
    auto& error = std::get<CredentialFailed>(outcome).error;
    const auto pause = admission_retry_pause(error, clock.now() - start);
    if (!pause) co_return std::unexpected(std::move(error));
    co_await clock.pause(*pause);
  }
}

}  // namespace kavro::session
