#pragma once
// Runs blocking disk work (file locks above all) on a thread of its own, so
// the awaiting thread stays free. `work` owns everything it touches: the
// thread may outlive a waiter that was torn down.

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::deployment {

template <class Work>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_thread(Work work) {
  using Result = std::invoke_result_t<Work&>;
  struct Shared {
    async::Notifier done;
    std::mutex mutex;
    std::optional<Result> result;
  };
  auto shared = std::make_shared<Shared>();
  auto waiter = shared->done.prepare();
  std::thread([shared, work = std::move(work)]() mutable {
    auto r = work();
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(r));
    }
    shared->done.notify_one();
  }).detach();
  co_await waiter.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(*shared->result);
}

}  // namespace kavro::deployment
