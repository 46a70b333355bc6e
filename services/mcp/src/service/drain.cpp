/*
 * Runs the shutdown as one coroutine against two absolute points in time, the closing point and
 * the deadline, both fixed at its start, so a slow step leaves less time for the ones after it. A
 * step that fails or runs late records a text in the shared gate and the drain goes on to the
 * next. The gate alone decides the result at the end, so failures recorded in it before the drain
 * count too.
 */
#include "service/drain.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "async/timer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"

namespace kavro::service {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Joined = std::expected<T, async::TaskFailure>;

// Takes the handle and the slot by value, so the coroutine's own frame keeps both for as long as
// it runs.
template <class T>
asio::awaitable<void> join_into(async::Task<T> task, std::shared_ptr<std::optional<Joined<T>>> out) {
  out->emplace(co_await task.join());
}

// The task's own result when it has ended by `deadline` (a task that has
// already ended is never a deadline failure); nothing when the deadline came
// first.
template <class T>
asio::awaitable<std::optional<Joined<T>>> join_before(async::Task<T>& task, Clock::time_point deadline) {
  auto out = std::make_shared<std::optional<Joined<T>>>();
  // Matters once `deadline` has passed: an ended task still gives its result here, where the timed
  // wait could report a timeout.
  if (task.finished()) {
    auto joined = join_into(task, out);
    co_await std::move(joined);
    co_return std::move(*out);
  }
  auto joined = join_into(task, out);
  const bool done = co_await async::before(std::move(joined), deadline);
  if (!done || !out->has_value()) co_return std::nullopt;
  co_return std::move(*out);
}

template <class T>
asio::awaitable<void> abort_and_wait(async::Task<T>& task) {
  task.abort();
  auto ended = task.join();
  (void)co_await std::move(ended);
}

std::string ms(Clock::duration d) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::to_string(count < 0 ? 0 : count);
}

}  // namespace

std::chrono::milliseconds drain_closing_time(std::chrono::milliseconds deadline) {
  // The default 120000 ms gives min(12000, 5000) = 5000, so closing starts 115 s in; a 20000 ms
  // deadline gives 2000, so 18 s in.
  return std::min(deadline / 10, std::chrono::milliseconds(5000));
}

asio::awaitable<std::expected<void, std::string>> drain_on_shutdown(DrainInputs in) {
  const auto start = Clock::now();
  const auto deadline = start + in.deadline;
  const auto closing = deadline - drain_closing_time(in.deadline);
  const auto deadline_ms = std::to_string(in.deadline.count());
  auto& gate = *in.gate;
  auto& admission = *gate.admission();

  admission.close();
  in.http_stop.fire();
  log::info(log::kOauthSseTarget, "MCP_SHUTDOWN_BEGIN",
            {{"reason", in.reason}, {"deadline_ms", deadline_ms}, {"pending", std::to_string(admission.pending())}});

  // Running out of time here does not end the drain, but it leaves the joins below no time before
  // the same closing point.
  const bool idle = co_await admission.wait_idle(closing);
  if (!idle) {
    gate.record_failure(
        fmt::format("drain deadline exceeded with {} admitted operation(s) unresolved", admission.pending()));
  }

  // Fired only after the wait, so admitted requests keep their sessions and background tasks until
  // they end or the closing point comes.
  in.background_stop.fire();
  in.session_stop.fire();

  if (in.code_sweep) {
    auto joined = co_await join_before(*in.code_sweep, closing);
    if (!joined) {
      gate.record_failure("OAuth code-sweep task join exceeded drain deadline");
      co_await abort_and_wait(*in.code_sweep);
    } else if (!joined->has_value()) {
      gate.record_failure("OAuth code-sweep task failed during shutdown: " + joined->error().text);
    }
  }

  if (!in.http_joined) {
    auto joined = co_await join_before(in.http_task, closing);
    if (!joined) {
      // What still holds a connection open (a stream, a handler that does
      // not end) is cut, so the server ends within the deadline.
      gate.record_failure("HTTP connections still open at the drain's closing point were closed");
      // Even when the server then ends in time, the drain is reported as failed, because the
      // failure is already recorded.
      in.http_force.fire();
      joined = co_await join_before(in.http_task, deadline);
    }
    // Three layers are told apart: no value is a missed deadline, an outer error is the task
    // failing, an inner one is the server's own error.
    if (!joined) {
      gate.record_failure("HTTP server join exceeded drain deadline");
      co_await abort_and_wait(in.http_task);
    } else if (!joined->has_value()) {
      gate.record_failure("HTTP server task failed during shutdown: " + joined->error().text);
    } else if (!joined->value().has_value()) {
      gate.record_failure("HTTP server failed during shutdown: " + joined->value().error().message);
    }
  }

  const auto elapsed = ms(Clock::now() - start);
  const auto pending = std::to_string(admission.pending());
  if (gate.failed()) {
    auto failures = gate.joined_failures();
    log::error(log::kOauthSseTarget, "MCP_SHUTDOWN_FAILED",
               {{"reason", in.reason},
                {"elapsed_ms", elapsed},
                {"deadline_ms", deadline_ms},
                {"pending", pending},
                {"failures", failures}});
    co_return std::unexpected("MCP_SHUTDOWN_FAILED: " + failures);
  }
  log::info(log::kOauthSseTarget, "MCP_SHUTDOWN_SAFE",
            {{"reason", in.reason}, {"elapsed_ms", elapsed}, {"deadline_ms", deadline_ms}, {"pending", pending}});
  co_return std::expected<void, std::string>{};
}

}  // namespace kavro::service
