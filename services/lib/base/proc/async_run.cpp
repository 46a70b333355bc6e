#include "proc/async_run.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "async/blocking.hpp"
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
  // The thread owns its copy of the shared state, so it may outlive the
  // waiter; the program's end kills the child and waits for the thread
  // (async::wait_blocking_idle).
  async::WorkUnderWay under_way([shared] { shared->abandoned.store(true); });
  std::thread([shared, command = std::move(command), under_way = std::move(under_way)]() mutable {
    auto r = run(command, shared->abandoned);
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(r);
    }
    shared->done.notify_one();
    under_way.release();
  }).detach();
  co_await waiter.wait();
  guard.finished = true;
  std::lock_guard lock(shared->mutex);
  co_return std::move(*shared->result);
}

}  // namespace kavro::proc
