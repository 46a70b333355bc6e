#pragma once
// A notifier with a single permit: notify_one() wakes one waiter or, when
// nobody waits, leaves one permit for the next wait; notify_waiters() wakes
// everyone waiting right now and leaves nothing behind.

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace kavro::async {

namespace detail {
class WakeSlot;
}

class Notifier {
 public:
  // A registered waiter. Register first, then re-check the condition, then
  // wait: a wake-up that lands in between is kept, not lost.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept;
    Waiter& operator=(Waiter&&) noexcept;
    ~Waiter();
    [[nodiscard]] boost::asio::awaitable<void> wait();
    // True once this waiter has been woken; a woken waiter stays woken, so
    // one kept across several waits never loses its wake-up.
    [[nodiscard]] bool woken() const;

   private:
    friend class Notifier;
    Waiter(std::shared_ptr<struct NotifierState> state, std::shared_ptr<detail::WakeSlot> slot);
    std::shared_ptr<struct NotifierState> state_;
    std::shared_ptr<detail::WakeSlot> slot_;
  };

  Notifier();

  // Registers a waiter now; takes the permit when there is one (the waiter
  // is then already woken).
  [[nodiscard]] Waiter prepare();

  // prepare() and wait in one step.
  [[nodiscard]] boost::asio::awaitable<void> notified();

  void notify_one();
  void notify_waiters();

 private:
  std::shared_ptr<struct NotifierState> state_;
};

}  // namespace kavro::async
