#include "async/blocking.hpp"

#include <exception>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/notifier.hpp"

namespace kavro::async::detail {
namespace {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

struct Shared {
  Notifier done;
  std::mutex mutex;
  std::optional<TaskFailure> failure;
};

}  // namespace

boost::asio::awaitable<std::optional<TaskFailure>> run_blocking_void(std::move_only_function<void()> work) {
  auto shared = std::make_shared<Shared>();
  auto waiter = shared->done.prepare();
  // The job holds its own share of the state, so it may outlive the waiter.
  boost::asio::post(blocking_pool(), [shared, work = std::move(work)]() mutable {
    std::optional<TaskFailure> failure;
    try {
      work();
    } catch (const std::exception& e) {
      failure = TaskFailure{TaskFailure::Kind::kCrashed, std::string("task crashed: ") + e.what()};
    } catch (...) {
      failure = TaskFailure{TaskFailure::Kind::kCrashed, "task crashed: unknown exception"};
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->failure = std::move(failure);
    }
    shared->done.notify_one();
  });
  co_await waiter.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->failure);
}

}  // namespace kavro::async::detail
