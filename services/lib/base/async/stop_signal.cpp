#include "async/stop_signal.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "async/detail/wake_slot.hpp"

namespace kavro::async {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kFirstSweep = 16;
}  // namespace

struct StopSignal::State {
  std::mutex mutex;
  std::atomic<bool> fired{false};
  // Weak: a child that nobody holds any more needs no firing.
  std::vector<std::weak_ptr<State>> children;
  std::size_t sweep_at = kFirstSweep;  // the size at which expired children are next dropped
  std::vector<std::shared_ptr<detail::WakeSlot>> waiters;
  std::vector<std::function<void()>> callbacks;

  void fire() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::shared_ptr<detail::WakeSlot>> slots;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex);
      if (fired.exchange(true)) return;
      kids.swap(children);
      slots.swap(waiters);
      calls.swap(callbacks);
    }
    // Outside the lock: a callback or a child may take locks of its own.
    for (auto& s : slots) s->wake();
    for (auto& c : calls) c();
    for (auto& k : kids) {
      if (auto child = k.lock()) child->fire();
    }
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

StopSignal StopSignal::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      // Drop expired children now and then so a long-lived parent with many
      // short-lived children does not grow without bound: when the list has
      // doubled since the last sweep, so a parent of many live children (the
      // service's signal over every MCP session) is not swept on every call.
      auto& v = state_->children;
      if (v.size() >= state_->sweep_at) {
        v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
        state_->sweep_at = std::max<std::size_t>(kFirstSweep, 2 * v.size());
      }
      v.push_back(kid);
      return StopSignal(kid);
    }
  }
  kid->fired = true;
  return StopSignal(kid);
}

void StopSignal::fire() const { state_->fire(); }

bool StopSignal::fired() const { return state_->fired.load(); }

asio::awaitable<void> StopSignal::wait() const {
  auto slot = std::make_shared<detail::WakeSlot>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) co_return;
    state_->waiters.push_back(slot);
  }
  // Unregister on every way out (a cancelled wait included), so waits raced
  // against other events do not pile up on a long-lived signal.
  struct Unregister {
    State* state;
    detail::WakeSlot* slot;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      auto& v = state->waiters;
      v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& s) { return s.get() == slot; }), v.end());
    }
  } unregister{state_.get(), slot.get()};
  auto keep = state_;
  co_await slot->wait();
}

void StopSignal::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace kavro::async
