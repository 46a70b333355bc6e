#pragma once
// Blocking work (a git capture, a directory walk) for coroutines: it runs on
// a thread of its own while the awaiting coroutine's thread stays free.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::async {

// The value of `work`, or nothing when it threw. The thread owns the work
// and its result, so a waiter torn down early leaves it to finish alone.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::optional<T>> run_blocking(std::function<T()> work) {
  struct Shared {
    Notifier done;
    std::mutex mutex;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  auto waiter = shared->done.prepare();
  std::thread([shared, work = std::move(work)] {
    std::optional<T> value;
    try {
      value.emplace(work());
    } catch (const std::exception&) {
      value.reset();
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(value);
    }
    shared->done.notify_one();
  }).detach();
  co_await waiter.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->result);
}

}  // namespace kavro::async
