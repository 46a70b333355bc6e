#pragma once
// Blocking work (a directory walk, a capture) awaited from a coroutine: the
// work runs on one of a few threads kept for it, so no thread of the runtime
// waits for the disk. Work beyond the pool's size waits its turn. A waiter
// that goes away early leaves the work to finish alone; whatever it returns
// is then dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"

namespace kavro::async {

// Threads of the process-wide pool: blocking work here walks or captures
// module trees on the same disk, so more threads at once only contend. The
// pool lives until the process exits.
inline constexpr unsigned kBlockingThreads = 4;

// Waits until no blocking work is queued or running: the pool's, and every
// WorkUnderWay of a thread of its own. A program's end calls it (run_main
// does, once the runtime's threads are joined) before the exit handlers run:
// work still running then, a capture or a child's run its waiter left at a
// stop, would meet what they destroy (function-local statics, the crypto
// library's state) and end the program by a fault.
void wait_blocking_idle();

// Blocking work on a thread of its own (a child process's run), which
// wait_blocking_idle waits for as for the pool's: counted from its making
// until release() or its end, whichever comes first. A thread's closure
// owns it and releases it once the work has dropped what it held. `stop`,
// when given, is called by wait_blocking_idle before it waits, on the
// caller's thread, and asks the work to end soon (a child's run kills the
// child): a program's end then waits for no child's own time bound.
class WorkUnderWay {
 public:
  explicit WorkUnderWay(std::function<void()> stop = {});
  WorkUnderWay(WorkUnderWay&& other) noexcept;
  WorkUnderWay(const WorkUnderWay&) = delete;
  WorkUnderWay& operator=(const WorkUnderWay&) = delete;
  WorkUnderWay& operator=(WorkUnderWay&&) = delete;
  ~WorkUnderWay();

  void release();

 private:
  std::uint64_t id_ = 0;  // 0 once released
};

namespace detail {

// Runs `work` on the pool and waits for it; a TaskFailure (kCrashed)
// when it threw.
[[nodiscard]] boost::asio::awaitable<std::optional<TaskFailure>> run_blocking_void(
    std::move_only_function<void()> work);

}  // namespace detail

// The value `work` returns, or kCrashed with the exception's text.
template <class F>
[[nodiscard]] boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailure>> run_blocking(F work) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "blocking work returns a value");
  // Shared with the thread, which may outlive this frame.
  auto out = std::make_shared<std::optional<T>>();
  std::move_only_function<void()> body = [out, work = std::move(work)]() mutable { out->emplace(work()); };
  auto running = detail::run_blocking_void(std::move(body));
  auto failure = co_await std::move(running);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(**out);
}

}  // namespace kavro::async
