/*
 * Counts admitted requests and lets a shutdown wait until none is left. admit() hands out a Ticket
 * whose release lowers the count and wakes wait_idle(); the drain layer holds one around each
 * handler call and answers 503 once close() has run.
 */
#include "http/drain_gate.hpp"

#include "async/timer.hpp"

namespace kavro::http {

namespace asio = boost::asio;

DrainGate::Ticket& DrainGate::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void DrainGate::Ticket::release() {
  if (!gate_) return;
  // Moving the pointer out first makes a second release, such as the destructor's after an
  // explicit one, do nothing.
  auto gate = std::move(gate_);
  gate_.reset();
  gate->pending_.fetch_sub(1);
  gate->changed_.notify_waiters();
}

std::optional<DrainGate::Ticket> DrainGate::admit(const std::shared_ptr<DrainGate>& gate) {
  if (!gate->accepting_.load()) return std::nullopt;
  gate->pending_.fetch_add(1);
  if (!gate->accepting_.load()) {
    gate->pending_.fetch_sub(1);
    gate->changed_.notify_waiters();
    return std::nullopt;
  }
  return Ticket(gate);
}

void DrainGate::close() {
  accepting_.store(false);
  changed_.notify_waiters();
}

asio::awaitable<bool> DrainGate::wait_idle(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Prepared before the count is read: the other way round, a release between the two would go
    // unnoticed.
    auto waiter = changed_.prepare();
    if (pending_.load() == 0) co_return true;
    if (!co_await async::before(waiter.wait(), deadline)) co_return pending_.load() == 0;
  }
}

Layer drain_layer(std::shared_ptr<DrainGate> gate) {
  return [gate](Request& req, const Handler& next) -> asio::awaitable<Response> {
    auto ticket = DrainGate::admit(gate);
    if (!ticket) {
      auto r = Response::text(503, std::string(kDrainingText));
      r.headers.set("retry-after", "1");
      r.headers.set("connection", "close");
      co_return r;
    }
    auto response = co_await next(req);
    ticket->release();
    co_return response;
  };
}

}  // namespace kavro::http
