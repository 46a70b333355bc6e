#include "async/counting_gate.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kavro::async {

CountingGate::Pass::Pass(Pass&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

CountingGate::Pass::~Pass() {
  if (owner_ != nullptr) owner_->leave();
}

boost::asio::awaitable<CountingGate::Pass> CountingGate::enter(std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  for (;;) {
    std::optional<Notifier::Waiter> waiter;
    {
      std::lock_guard hold(mutex_);
      if (held_ < limit) {
        ++held_;
        co_return Pass(this);
      }
      // Registered while no holder can leave: its wake-up reaches us.
      waiter.emplace(left_.prepare());
    }
    co_await waiter->wait();
  }
}

void CountingGate::leave() {
  {
    std::lock_guard hold(mutex_);
    --held_;
  }
  // Every waiter tries again, so one that went away strands no other.
  left_.notify_waiters();
}

std::size_t CountingGate::held() const {
  std::lock_guard hold(mutex_);
  return held_;
}

}  // namespace kavro::async
