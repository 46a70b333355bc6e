#include "service/shutdown_gate.hpp"

#include <algorithm>

namespace kavro::service {

void ShutdownGate::record_failure(std::string text) {
  failed_.store(true);
  {
    std::lock_guard lock(mutex_);
    if (std::find(failures_.begin(), failures_.end(), text) == failures_.end()) failures_.push_back(std::move(text));
  }
  // Woken outside the lock, so a woken waiter never blocks on it.
  admission_->changed().notify_waiters();
}

std::string ShutdownGate::joined_failures() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& f : failures_) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

}  // namespace kavro::service
