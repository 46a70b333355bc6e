#pragma once
// A program's runtime (threads serving one io_context) and the end of its
// main task. The order of that end is what keeps it safe: the main task hands
// its outcome over while its frame, and all it lent the other tasks, is still
// alive; then the threads are stopped and joined; and the main task's state
// is never freed while a thread could still resume a task that borrows it.

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/blocking.hpp"

namespace kavro::async {

// Two threads, one on a single core. Every handler a thread queues wakes an
// idle one, so more threads mostly add wake-ups (on a virtual machine each an
// interrupt through the hypervisor) to every step of a request: the tool-call
// road ran a quarter faster on eight sessions with two threads than with one
// per core. Long work on the disk (walks, captures) runs on the blocking
// pool (async/blocking.hpp) and outside programs in their own processes.
inline constexpr unsigned kRuntimeThreads = 2;
[[nodiscard]] unsigned runtime_threads();

class Runtime {
 public:
  // Starts `threads` threads (at least one); throws what building the
  // io_context throws.
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // Each thread returns once the handler it runs reaches its next wait, and
  // nothing runs on the runtime afterwards; returns when all have ended.
  void stop_and_join();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // Never destroyed: tasks left suspended (a connection a drain gave up on,
  // a background loop) borrow from one another, and destroying their frames
  // in whatever order the io_context picks would run destructors against
  // frames already gone. The process exit takes it; until then a list in
  // runtime.cpp holds it, so a leak check does not count it as lost.
  boost::asio::io_context* io_;
  std::optional<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

// Suspends the calling task for good: it is never resumed and its frame,
// with every frame that awaits it, is never destroyed.
[[nodiscard]] boost::asio::awaitable<void> park_forever();

// How the main task of run_main ends.
template <class T>
class MainExit {
 public:
  explicit MainExit(std::shared_ptr<std::promise<T>> promise) : promise_(std::move(promise)) {}

  // Hands `value` to run_main and parks the calling task for good, so the
  // state in its frame outlives every thread of the runtime. Write
  // `co_return co_await exit.settle(v);` where main would return v.
  [[nodiscard]] boost::asio::awaitable<void> settle(T value) {
    promise_->set_value(std::move(value));
    co_await park_forever();
  }

 private:
  std::shared_ptr<std::promise<T>> promise_;
};

inline constexpr std::string_view kMainEndedUnsettled = "the main task ended without an outcome";

// Runs main(MainExit<T>) on a strand of `runtime`, waits for what it settles
// with, stops and joins the runtime's threads, and waits for the blocking
// work under way (async/blocking.hpp) to end before returning it, so no
// thread but the caller's runs once the program's exit handlers do. The
// exception's text when main throws before settling; kMainEndedUnsettled
// when it returns without settling.
template <class T, class Main>
[[nodiscard]] std::expected<T, std::string> run_main(Runtime& runtime, Main main) {
  auto promise = std::make_shared<std::promise<T>>();
  auto settled = promise->get_future();
  // Reached only when main ended without settling: a settled main never
  // resumes.
  auto unsettled = [promise](const std::exception_ptr& thrown) {
    promise->set_exception(thrown ? thrown
                                  : std::make_exception_ptr(std::runtime_error(std::string(kMainEndedUnsettled))));
  };
  boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), main(MainExit<T>(promise)), unsettled);
  std::expected<T, std::string> out = std::unexpected(std::string(kMainEndedUnsettled));
  try {
    out = settled.get();
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  } catch (...) {
    out = std::unexpected(std::string("the main task failed"));
  }
  runtime.stop_and_join();
  wait_blocking_idle();
  return out;
}

}  // namespace kavro::async
