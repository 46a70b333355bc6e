// The pause an admission takes after a failed attempt.

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "session/admission_retry.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The error decides first whether a retry makes sense at all. If so, the pause is 200 ms, cut to
// what is left of a 30 s budget: after 29.8 s the full 200 ms still fit, after 29.9 s only 100 ms
// do, and at 30 s nothing is left.
TEST(AdmissionRetry, PauseAfterAFailedAttempt) {
  // Kind and text both count: the same kind with "connection refused" gets no pause, nor does
  // AttestationFailed with "Resource busy".
  const ModuleSubstrateError busy = s::RegistryReadFailed{"database: Resource busy"};
  struct Case {
    const char* name;
    ModuleSubstrateError error;
    async::Clock::duration elapsed;
    // Empty means give up, which is different from a pause of zero.
    std::optional<async::Clock::duration> want;
  };
  const Case cases[] = {
      {"first retry", busy, seconds(0), milliseconds(200)},
      {"a clock that went back counts as no time", busy, -seconds(5), milliseconds(200)},
      {"last full pause", busy, milliseconds(29800), milliseconds(200)},
      {"the pause ends with the budget", busy, milliseconds(29900), milliseconds(100)},
      {"whole seconds count", busy, milliseconds(29999), milliseconds(1)},
      {"budget spent", busy, seconds(30), std::nullopt},
      {"conflict that can be retried",
       s::TargetSessionGrantFailed{"database transaction conflict: Transaction conflict: x, this can be retried"},
       seconds(1), milliseconds(200)},
      {"namespace key race", s::TargetOperationFailed{"by_ns_key index already contains `x`"}, seconds(1),
       milliseconds(200)},
      {"other text of a retryable kind", s::RegistryReadFailed{"database: connection refused"}, seconds(0),
       std::nullopt},
      {"final kind with a busy text", s::AttestationFailed{"Resource busy"}, seconds(0), std::nullopt},
      {"refusal", s::NotAdmitted{}, seconds(0), std::nullopt},
      {"left behind", s::DescendantAccountLeftBehind{"Resource busy"}, seconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT, which lets the later
    // rows run too.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admission_retry_pause(c.error, c.elapsed), c.want);
  }
}

}  // namespace
}  // namespace kavro::session
