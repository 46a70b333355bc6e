/*
 * Keeps one permit and a queue of wake slots behind a mutex, in a state shared by the notifier and
 * its waiters, so a waiter may outlive the notifier. prepare() either spends the permit or queues
 * a slot; the notify calls take slots out and wake them.
 */
#include "async/notifier.hpp"

#include <algorithm>

#include "async/detail/wake_slot.hpp"

namespace kavro::async {

namespace asio = boost::asio;

struct NotifierState {
  std::mutex mutex;
  // Never true while a slot is queued: it is set only once the queue is empty, and prepare()
  // spends it before queueing.
  bool permit = false;
  std::deque<std::shared_ptr<detail::WakeSlot>> waiters;

  void remove(const detail::WakeSlot* slot) {
    std::lock_guard lock(mutex);
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(), [&](const auto& s) { return s.get() == slot; }),
                  waiters.end());
  }
};

Notifier::Waiter::Waiter(std::shared_ptr<NotifierState> state, std::shared_ptr<detail::WakeSlot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}
Notifier::Waiter::Waiter(Waiter&&) noexcept = default;
Notifier::Waiter& Notifier::Waiter::operator=(Waiter&&) noexcept = default;

Notifier::Waiter::~Waiter() {
  // A moved-from waiter holds null pointers and must not unregister the slot it gave away.
  if (!state_ || !slot_) return;
  state_->remove(slot_.get());
}

asio::awaitable<void> Notifier::Waiter::wait() { co_await slot_->wait(); }

bool Notifier::Waiter::woken() const { return slot_ && slot_->woken(); }

Notifier::Notifier() : state_(std::make_shared<NotifierState>()) {}

Notifier::Waiter Notifier::prepare() {
  auto slot = std::make_shared<detail::WakeSlot>();
  std::lock_guard lock(state_->mutex);
  if (state_->permit) {
    state_->permit = false;
    slot->wake();
  } else {
    state_->waiters.push_back(slot);
  }
  return Waiter(state_, slot);
}

asio::awaitable<void> Notifier::notified() {
  auto waiter = prepare();
  co_await waiter.wait();
}

void Notifier::notify_one() {
  std::lock_guard lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto slot = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    if (slot->wake()) return;
  }
  // A flag, not a count: three calls with nobody waiting let one later prepare() through, and the
  // next one queues.
  state_->permit = true;
}

void Notifier::notify_waiters() {
  std::deque<std::shared_ptr<detail::WakeSlot>> woken;
  {
    std::lock_guard lock(state_->mutex);
    woken.swap(state_->waiters);
  }
  for (auto& s : woken) s->wake();
}

}  // namespace kavro::async
