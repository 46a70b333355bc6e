#pragma once
// The bound on a log event a caller can repeat at will (a member's cancelled
// query, a refused write): once a period for each key, so whoever repeats it
// cannot fill the log, and each new key is still heard of at once.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kavro::log {

class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatGate(Clock::duration period) : period_(period) {}

  // Whether the event of `key` may be logged at `now`: true for a key not
  // logged within the period before it. Keys whose period has passed are
  // forgotten as calls come, so the gate holds only the recent ones.
  [[nodiscard]] bool due(const std::string& key, Clock::time_point now = Clock::now());

 private:
  Clock::duration period_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace kavro::log
