#include "async/runtime.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::async {

namespace asio = boost::asio;

namespace {

// Where parked tasks' handlers stay: each owns its task's frames, so none is
// ever destroyed or called.
struct ParkingLot {
  std::mutex mutex;
  std::vector<asio::any_completion_handler<void()>> parked;
};

ParkingLot& parking_lot() {
  static auto* lot = new ParkingLot;  // outlives the static destructors, as the parked frames must
  return *lot;
}

// Every io_context a Runtime made, each kept for the life of the process
// (runtime.hpp says why). Held here rather than only by its Runtime, whose
// end would leave it unreachable: what is kept on purpose stays findable, so
// a leak check reports only what was lost.
asio::io_context* kept_io_context() {
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;  // never destroyed, as the contexts
  static std::mutex mutex;
  auto io = std::make_unique<asio::io_context>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(io));
  return kept->back().get();
}

}  // namespace

unsigned runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kRuntimeThreads); }

Runtime::Runtime(unsigned threads) : io_(kept_io_context()) {
  work_.emplace(asio::make_work_guard(*io_));
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([io = io_] { io->run(); });
}

Runtime::~Runtime() { stop_and_join(); }

asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

void Runtime::stop_and_join() {
  work_.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::awaitable<void> park_forever() {
  auto park = [](asio::any_completion_handler<void()> handler) {
    auto& lot = parking_lot();
    std::lock_guard lock(lot.mutex);
    lot.parked.push_back(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(park, asio::use_awaitable);
}

}  // namespace kavro::async
