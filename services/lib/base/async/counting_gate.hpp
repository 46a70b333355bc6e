#pragma once
// At most N holders at once between coroutines of one process; the others
// wait their turn. N is given at each entry, so a setting read then takes
// effect for the next entrant.

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::async {

class CountingGate {
 public:
  // One place in the gate until destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class CountingGate;
    explicit Pass(CountingGate* owner) : owner_(owner) {}
    CountingGate* owner_;
  };

  // Waits until fewer than `limit` (at least 1) passes are held. A waiter
  // that is cancelled takes no place.
  [[nodiscard]] boost::asio::awaitable<Pass> enter(std::size_t limit);

  [[nodiscard]] std::size_t held() const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  Notifier left_;
};

}  // namespace kavro::async
