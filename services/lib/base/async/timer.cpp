/*
 * Races coroutine waits against a steady timer or against each other; each sleep's timer lives in
 * its coroutine frame, so cancelling a sleep that lost the race also ends its timer wait.
 */
#include "async/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::async {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> within(asio::awaitable<void> wait, Clock::duration limit) {
  // The || operator settles on the first wait to succeed and cancels the other; index 0 is `wait`,
  // index 1 the sleep.
  auto r = co_await (std::move(wait) || sleep_for(limit));
  co_return r.index() == 0;
}

asio::awaitable<bool> before(asio::awaitable<void> wait, Clock::time_point deadline) {
  auto r = co_await (std::move(wait) || sleep_until(deadline));
  co_return r.index() == 0;
}

asio::awaitable<std::size_t> select(std::vector<asio::awaitable<void>> waits) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  // A deferred co_spawn starts nothing yet; the group launches the waits, and each keeps its
  // position from `waits`.
  for (auto& w : waits) ops.push_back(asio::co_spawn(ex, std::move(w), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // `order` lists positions by completion, while `errors` is indexed by position, so the winner's
  // number looks up its own exception. Errors of the cancelled losers are ignored.
  const std::size_t winner = order.at(0);
  if (errors.at(winner)) std::rethrow_exception(errors.at(winner));
  co_return winner;
}

}  // namespace kavro::async
