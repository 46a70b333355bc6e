#pragma once
// Refresh rotations in flight in this process, keyed by the presented
// credential's hash: the first presentation leads and rotates, overlapping
// ones follow and receive the leader's outcome. Both locks are blocking and
// held only for a lookup, an insertion, a removal or one read or write of an
// outcome, never across a wait.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "oauth/refresh_rows.hpp"

namespace kavro::oauth {

struct FlightOutcome {
  enum class Kind { kPending, kError, kSuccessor, kRefused };
  Kind kind = Kind::kPending;
  RefreshRotationError error = RefreshRotationError::kUnavailable;
  std::string successor;  // kSuccessor: the credential every follower hands out

  [[nodiscard]] static FlightOutcome failed(RefreshRotationError e) { return {Kind::kError, e, {}}; }
  [[nodiscard]] static FlightOutcome successor_of(std::string text) {
    return {Kind::kSuccessor, RefreshRotationError::kUnavailable, std::move(text)};
  }
  [[nodiscard]] static FlightOutcome refused() { return {Kind::kRefused, RefreshRotationError::kInvalidGrant, {}}; }
};

// The shared slot of one rotation.
class RotationFlight {
 public:
  // Stores the outcome (the first completion wins) and wakes every waiter.
  void complete(FlightOutcome outcome);
  // The outcome, once it is no longer pending. The wait is prepared before
  // the slot is read, so a completion in between is never missed.
  [[nodiscard]] boost::asio::awaitable<FlightOutcome> wait();

 private:
  std::mutex mutex_;
  FlightOutcome outcome_;
  async::Notifier notifier_;
};

class RotationFlights {
 public:
  struct Joined {
    std::shared_ptr<RotationFlight> flight;
    bool leader = false;
  };

  // The flight under `hash`; a new one, led by the caller, when none is.
  [[nodiscard]] Joined join(std::string_view hash);
  // Removes the entry when it still refers to `flight`.
  void remove(std::string_view hash, const std::shared_ptr<RotationFlight>& flight);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RotationFlight>> flights_;
};

// The process-wide registry, created on first use.
[[nodiscard]] RotationFlights& rotation_flights();

// Held in the leader's coroutine frame: completing publishes the outcome and
// removes the entry; a leader dropped before that (its request abandoned)
// publishes kUnavailable from the destructor, so followers never wait for ever.
class FlightLeadership {
 public:
  FlightLeadership(RotationFlights& flights, std::string hash, std::shared_ptr<RotationFlight> flight);
  FlightLeadership(const FlightLeadership&) = delete;
  FlightLeadership& operator=(const FlightLeadership&) = delete;
  ~FlightLeadership();

  void complete(FlightOutcome outcome);

 private:
  RotationFlights* flights_;
  std::string hash_;
  std::shared_ptr<RotationFlight> flight_;
  bool completed_ = false;
};

}  // namespace kavro::oauth
