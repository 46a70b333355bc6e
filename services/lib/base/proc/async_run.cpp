#include "proc/async_run.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "async/notifier.hpp"

namespace kavro::proc {
namespace {

struct Shared {
  std::atomic<bool> abandoned{false};
  async::Notifier done;
  std::mutex mutex;
  std::optional<std::expected<Output, Error>> result;
};

// Marks the run abandoned unless the waiter saw it finish: a coroutine torn
// down mid-wait (cancelled, or dropped by its owner) must not leave the
// child running.
struct AbandonGuard {
  std::shared_ptr<Shared> shared;
  bool finished = false;
  ~AbandonGuard() {
    if (!finished) shared->abandoned.store(true);
  }
};

}  // namespace

boost::asio::awaitable<std::expected<Output, Error>> run_async(Command command) {
  auto shared = std::make_shared<Shared>();
  AbandonGuard guard{shared};
  auto waiter = shared->done.prepare();
  // The thread owns its copy of the shared state, so it may outlive the waiter.
  std::thread([shared, command = std::move(command)] {
    auto r = run(command, shared->abandoned);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(r);
    }
    shared->done.notify_one();
  }).detach();
  co_await waiter.wait();
  guard.finished = true;
  std::lock_guard lock(shared->mutex);
  co_return std::move(*shared->result);
}

}  // namespace kavro::proc
