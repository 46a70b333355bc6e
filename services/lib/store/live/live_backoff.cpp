/*
 * Computes each reconnection wait and advances the caller's state for the next one.
 */
#include "live/live_backoff.hpp"

#include <algorithm>
#include <random>

namespace kavro::live {

std::chrono::milliseconds next_backoff_delay(LiveBackoff& backoff) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> jitter(0, 1000);
  const auto delay = backoff.current + std::chrono::milliseconds(jitter(generator));
  // Jitter stays out: bases run 5, 10, 20, 40, 60 s.
  backoff.current = std::min(backoff.current * 2, backoff.maximum);
  return delay;
}

}  // namespace kavro::live
