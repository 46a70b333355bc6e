#include "async/blocking.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/notifier.hpp"

namespace kavro::async::detail {
namespace {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

// The work posted and not yet ended, run or dropped. Never destroyed: the
// pool's own end at exit may drop work after every other static is gone.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

Outstanding& outstanding() {
  static auto* counted = new Outstanding;
  return *counted;
}

// One piece of outstanding work, counted until it is released: by the job
// once it has ended and dropped what it held, or with the job dropped unrun.
class Pending {
 public:
  Pending() {
    auto& o = outstanding();
    std::lock_guard lock(o.mutex);
    ++o.count;
  }
  Pending(Pending&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  Pending& operator=(Pending&&) = delete;
  ~Pending() { release(); }

  void release() {
    if (!std::exchange(held_, false)) return;
    auto& o = outstanding();
    std::lock_guard lock(o.mutex);
    if (--o.count == 0) o.idle.notify_all();
  }

 private:
  bool held_ = true;
};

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
  boost::asio::post(blocking_pool(), [shared, work = std::move(work), pending = Pending()]() mutable {
    std::optional<TaskFailure> failure;
    try {
      work();
    } catch (const std::exception& e) {
      failure = TaskFailure{TaskFailure::Kind::kCrashed, std::string("task crashed: ") + e.what()};
    } catch (...) {
      failure = TaskFailure{TaskFailure::Kind::kCrashed, "task crashed: unknown exception"};
    }
    // What the work held (a result no waiter takes, a module's watches) goes
    // before the work counts as ended.
    work = nullptr;
    {
      std::lock_guard lock(shared->mutex);
      shared->failure = std::move(failure);
    }
    shared->done.notify_one();
    pending.release();
  });
  co_await waiter.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->failure);
}

}  // namespace kavro::async::detail

namespace kavro::async {

void wait_blocking_idle() {
  auto& o = detail::outstanding();
  std::unique_lock lock(o.mutex);
  o.idle.wait(lock, [&o] { return o.count == 0; });
}

}  // namespace kavro::async
