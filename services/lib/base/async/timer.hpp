#pragma once
// Timers and waits over several events for coroutines. Racing two waits is
// `co_await (a || b)` with Asio's awaitable operators; select() is the same
// for a list of waits built at run time. The racing waits run on the
// caller's executor, so the caller runs on a strand (every task does, and a
// program's main task) or on a one-thread context: on a bare io_context of
// several threads the winner's cancellation of the loser would run while the
// loser does.

#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavro::async {

using Clock = std::chrono::steady_clock;

// Cancellable sleeps.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(Clock::duration d);
[[nodiscard]] boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// Runs `wait` for at most `limit`; true when it completed in time, false
// when the limit ran out first (the wait is then cancelled).
[[nodiscard]] boost::asio::awaitable<bool> within(boost::asio::awaitable<void> wait, Clock::duration limit);
[[nodiscard]] boost::asio::awaitable<bool> before(boost::asio::awaitable<void> wait, Clock::time_point deadline);

// Waits for the first of `waits` to complete, cancels the others and
// returns the index of the winner. An exception thrown by the winner is
// rethrown. An empty list never completes on its own; it is a caller bug.
[[nodiscard]] boost::asio::awaitable<std::size_t> select(std::vector<boost::asio::awaitable<void>> waits);

}  // namespace kavro::async
