#include "async/blocking.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> stops;  // by WorkUnderWay, each its stop or none
};

Outstanding& outstanding() {
  static auto* counted = new Outstanding;
  return *counted;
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
  boost::asio::post(blocking_pool(), [shared, work = std::move(work), under_way = WorkUnderWay()]() mutable {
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
    under_way.release();
  });
  co_await waiter.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->failure);
}

}  // namespace kavro::async::detail

namespace kavro::async {

WorkUnderWay::WorkUnderWay(std::function<void()> stop) {
  auto& o = detail::outstanding();
  std::lock_guard lock(o.mutex);
  id_ = o.next++;
  o.stops.emplace(id_, std::move(stop));
}

WorkUnderWay::WorkUnderWay(WorkUnderWay&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

WorkUnderWay::~WorkUnderWay() { release(); }

void WorkUnderWay::release() {
  const auto id = std::exchange(id_, 0);
  if (id == 0) return;
  auto& o = detail::outstanding();
  std::lock_guard lock(o.mutex);
  o.stops.erase(id);
  if (o.stops.empty()) o.idle.notify_all();
}

void wait_blocking_idle() {
  auto& o = detail::outstanding();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(o.mutex);
    for (const auto& entry : o.stops) {
      if (entry.second) stops.push_back(entry.second);
    }
  }
  // Outside the lock: a stop may end its work at once, which releases it.
  for (const auto& stop : stops) stop();
  std::unique_lock lock(o.mutex);
  o.idle.wait(lock, [&o] { return o.stops.empty(); });
}

}  // namespace kavro::async
