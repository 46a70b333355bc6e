#pragma once
// One waiting coroutine's mailbox: whoever wakes it may run on any thread and
// may come before the coroutine has started to wait, so the wake-up is kept
// in the slot and never lost.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kavro::async::detail {

class WakeSlot {
 public:
  WakeSlot();
  ~WakeSlot();
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Thread-safe; a second wake is a no-op. Returns false when already woken.
  bool wake();
  [[nodiscard]] bool woken() const;

  // Completes once wake() has been called (at once if it already was).
  // Cancellable through the awaiting coroutine's cancellation slot.
  [[nodiscard]] boost::asio::awaitable<void> wait();

 private:
  struct Channel;
  mutable std::mutex mutex_;
  bool woken_ = false;
  std::shared_ptr<Channel> channel_;
};

}  // namespace kavro::async::detail
