#pragma once
// A stop signal: fired once from any thread, awaited by any number of
// coroutines, and split into children that fire when their parent fires
// (a child may also fire on its own without touching its parent).

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kavro::async {

class StopSignal {
 public:
  // A new root signal, not fired.
  StopSignal();

  // A signal that fires when this one fires; fired at once if this one is.
  [[nodiscard]] StopSignal child() const;

  // Idempotent and thread-safe; fires every child, wakes every waiter and
  // runs every callback registered with on_fire().
  void fire() const;
  [[nodiscard]] bool fired() const;

  // Completes once the signal has fired; at once when it already has.
  // Cancellable (racing it against other waits with || is the usual use).
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

  // Runs `callback` once when the signal fires (on the firing thread), or at
  // once when it already has. The callback must not block.
  void on_fire(std::function<void()> callback) const;

  // Copies share one signal.
  friend bool operator==(const StopSignal& a, const StopSignal& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit StopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kavro::async
