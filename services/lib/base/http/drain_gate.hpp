#pragma once
// Admission of requests while the service shuts down. The drain layer
// counts every admitted request until its response is produced; once the
// gate closes, new requests get 503 and the drain waits for the count to
// reach zero. The ordering (count first, then re-check the flag; close
// first, then read the count) means no request is admitted unseen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "http/router.hpp"

namespace kavro::http {

class DrainGate {
 public:
  // Held by one admitted request; released once (explicitly or on drop).
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<DrainGate> gate) : gate_(std::move(gate)) {}
    Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    void release();

   private:
    std::shared_ptr<DrainGate> gate_;
  };

  // A ticket when the gate accepts, else nothing.
  [[nodiscard]] static std::optional<Ticket> admit(const std::shared_ptr<DrainGate>& gate);

  // Closes admission for good and wakes the waiters.
  void close();
  [[nodiscard]] bool accepting() const { return accepting_.load(); }
  [[nodiscard]] std::uint64_t pending() const { return pending_.load(); }

  // Waits until no admitted request is pending; false when `deadline` came
  // first.
  [[nodiscard]] boost::asio::awaitable<bool> wait_idle(std::chrono::steady_clock::time_point deadline);

  // Wakes every current waiter (for owners that keep more state beside it).
  [[nodiscard]] async::Notifier& changed() { return changed_; }

 private:
  std::atomic<bool> accepting_{true};
  std::atomic<std::uint64_t> pending_{0};
  async::Notifier changed_;
};

// The refusal text of a closed gate.
inline constexpr std::string_view kDrainingText = "MCP is draining; retry on the replacement instance";

// 503 with `retry-after: 1` and `connection: close` while the gate is
// closed; otherwise runs the request under a ticket released as soon as
// the response is produced (a streamed body is not covered).
[[nodiscard]] Layer drain_layer(std::shared_ptr<DrainGate> gate);

}  // namespace kavro::http
