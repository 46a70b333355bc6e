/*
 * Lets overlapping requests for one hash share a single result. The caller whose join inserts the
 * entry leads and completes through a FlightLeadership; the others wait on the same flight. Their
 * shared_ptr keeps it alive, so they can read the outcome after the entry is gone.
 */
#include "oauth/rotation_flights.hpp"

namespace kavro::oauth {

void RotationFlight::complete(FlightOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_.kind != FlightOutcome::Kind::kPending) return;
    outcome_ = std::move(outcome);
  }
  notifier_.notify_waiters();
}

boost::asio::awaitable<FlightOutcome> RotationFlight::wait() {
  while (true) {
    auto waiter = notifier_.prepare();
    {
      std::lock_guard lock(mutex_);
      if (outcome_.kind != FlightOutcome::Kind::kPending) co_return outcome_;
    }
    co_await waiter.wait();
  }
}

RotationFlights::Joined RotationFlights::join(std::string_view hash) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = flights_.try_emplace(std::string(hash));
  if (inserted) it->second = std::make_shared<RotationFlight>();
  return Joined{it->second, inserted};
}

void RotationFlights::remove(std::string_view hash, const std::shared_ptr<RotationFlight>& flight) {
  std::lock_guard lock(mutex_);
  auto it = flights_.find(std::string(hash));
  // After a removal another join may have started a new flight under the same hash; comparing
  // pointers keeps a late call from erasing it.
  if (it != flights_.end() && it->second == flight) flights_.erase(it);
}

std::size_t RotationFlights::size() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

RotationFlights& rotation_flights() {
  static RotationFlights flights;
  return flights;
}

FlightLeadership::FlightLeadership(RotationFlights& flights, std::string hash, std::shared_ptr<RotationFlight> flight)
    : flights_(&flights), hash_(std::move(hash)), flight_(std::move(flight)) {}

FlightLeadership::~FlightLeadership() {
  if (!completed_) complete(FlightOutcome::failed(RefreshRotationError::kUnavailable));
}

void FlightLeadership::complete(FlightOutcome outcome) {
  // Set first, so the destructor does not complete again. Publishing comes before removal, so a
  // join in between finds a finished flight and gets its outcome at once.
  completed_ = true;
  // The slot's lock is released inside complete() before the registry's is taken.
  flight_->complete(std::move(outcome));
  flights_->remove(hash_, flight_);
}

}  // namespace kavro::oauth
