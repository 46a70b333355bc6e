#pragma once
// The waker's reconnection delay: 5 s doubling to 60 s, each wait plus up to
// one second of jitter so wakers that lost one server do not return in step.

#include <chrono>

namespace kavro::live {

struct LiveBackoff {
  std::chrono::milliseconds initial{std::chrono::seconds(5)};
  std::chrono::milliseconds maximum{std::chrono::seconds(60)};
  std::chrono::milliseconds current{std::chrono::seconds(5)};
};

// current plus 0..=1000 ms from a per-thread generator; then current doubles,
// capped at maximum.
[[nodiscard]] std::chrono::milliseconds next_backoff_delay(LiveBackoff& backoff);

}  // namespace kavro::live
