/*
 * Keeps one session's changing state behind a single mutex: queued messages, the stream claim,
 * request signals and the time of last use. Waking readers and firing signals happen after the
 * mutex is released, because it is not recursive and the code they run may call back into the
 * session.
 */
#include "mcp/session.hpp"

#include <utility>

namespace kavro::mcp {

namespace {
// Messages kept for a standing stream nobody reads; the oldest go first.
constexpr std::size_t kOutboxCap = 1000;
}  // namespace

// `clock` must be callable, as it is read at once for the first use time; clock_ is declared
// before last_used_, so it is ready by then.
Session::Session(std::string id, std::shared_ptr<ServerHandler> handler, std::string version, async::StopSignal stop,
                 SessionClock clock)
    : id_(std::move(id)),
      handler_(std::move(handler)),
      version_(std::move(version)),
      stop_(std::move(stop)),
      clock_(std::move(clock)),
      last_used_(clock_()) {}

void Session::push(std::string message) {
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(message));
    while (outbox_.size() > kOutboxCap) outbox_.pop_front();
  }
  outbox_changed_.notify_waiters();
}

// Moves the whole queue out in arrival order; an empty queue gives an empty vector.
std::vector<std::string> Session::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
  outbox_.clear();
  return out;
}

// Test and set share one lock, so of two competing streams one gets true and the other false until
// release_stream.
bool Session::claim_stream() {
  std::lock_guard lock(mutex_);
  if (stream_claimed_) return false;
  stream_claimed_ = true;
  return true;
}

void Session::release_stream() {
  std::lock_guard lock(mutex_);
  stream_claimed_ = false;
}

bool Session::stream_claimed() const {
  std::lock_guard lock(mutex_);
  return stream_claimed_;
}

async::StopSignal Session::begin_request(const std::string& key) {
  auto signal = stop_.child();
  std::lock_guard lock(mutex_);
  // Reusing a key still in flight replaces its signal, so a cancel reaches the newer one.
  in_flight_.insert_or_assign(key, signal);
  return signal;
}

void Session::end_request(const std::string& key) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(key);
}

// An unknown or finished key is ignored, so a late cancel is harmless.
void Session::cancel_request(const std::string& key) {
  std::optional<async::StopSignal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(key);
    if (it != in_flight_.end()) signal = it->second;
  }
  if (signal) signal->fire();
}

void Session::mark_initialized() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
}

void Session::touch() {
  std::lock_guard lock(mutex_);
  last_used_ = clock_();
}

std::chrono::steady_clock::time_point Session::last_used() const {
  std::lock_guard lock(mutex_);
  return last_used_;
}

}  // namespace kavro::mcp
