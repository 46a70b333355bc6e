#pragma once
// The loop every admission runs its attempts in: a passing registry or
// target failure is retried every 200 ms for 30 s from the first attempt; a
// registry that changed while the session was being opened restarts at once,
// three attempts in all; every other failure is final. The clock and the
// waits are swappable, so the whole budget can be walked without waiting.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/timer.hpp"
#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {

// Attempts ending in a changed registry, in a row, before admission gives up.
inline constexpr int kMaxAdmissionRestarts = 3;
// Passing failures are retried while less than this has passed since the start.
inline constexpr std::chrono::seconds kAdmissionRetryBudget{30};
// The pause between two tries after a passing failure.
inline constexpr std::chrono::milliseconds kAdmissionRetryPause{200};

class AdmissionClock {
 public:
  virtual ~AdmissionClock() = default;
  [[nodiscard]] virtual async::Clock::time_point now() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> pause(async::Clock::duration duration) = 0;
};

// The steady clock and a cancellable sleep.
class SteadyAdmissionClock final : public AdmissionClock {
 public:
  async::Clock::time_point now() override;
  boost::asio::awaitable<void> pause(async::Clock::duration duration) override;
};

// Pure: the pause before the next try after `error`, `elapsed` after the
// first attempt began; nothing when the error is final or the budget is spent.
// A negative elapsed time (a clock that went back) counts as none.
[[nodiscard]] std::optional<async::Clock::duration> admission_retry_pause(const module::ModuleSubstrateError& error,
                                                                          async::Clock::duration elapsed);

// One attempt from the start: its own snapshot, connections and principal.
// It cleans up after itself before it returns anything but a ready session.
using AdmissionAttempt = std::function<boost::asio::awaitable<CredentialOutcome>()>;

// The session of the first ready attempt; the final or last error; NotAdmitted
// (the given-back route's home and target) after the third restart.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
run_admission_attempts(const AdmissionAttempt& attempt, AdmissionClock& clock);

}  // namespace kavro::session
