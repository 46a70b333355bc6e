/*
 * Under one lock, expired keys are erased first, so a successful insert means the event is due.
 */
#include "log/repeat_gate.hpp"

namespace kavro::log {

bool RepeatGate::due(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= period_; });
  return last_.try_emplace(key, now).second;
}

}  // namespace kavro::log
