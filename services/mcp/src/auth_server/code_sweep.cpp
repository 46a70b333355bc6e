/*
 * Prunes expired authorization codes from a shared table, in a loop that races a timer against a
 * stop signal.
 */
#include "auth_server/code_sweep.hpp"

#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "log/logger.hpp"

namespace kavro::auth_server {

namespace asio = boost::asio;

std::size_t sweep_expired_codes(oauth::AuthorizationCodeTable& codes, std::chrono::steady_clock::time_point now) {
  const auto removed = codes.remove_expired(now);
  if (removed > 0) {
    log::debug("kavro_mcp::oauth_sse", "code sweep pruned expired OAuth authorization codes",
               {{"removed", std::to_string(removed)}});
  }
  return removed;
}

asio::awaitable<void> oauth_code_sweep(std::shared_ptr<oauth::AuthorizationCodeTable> codes, async::StopSignal stop) {
  using namespace asio::experimental::awaitable_operators;
  // Starting at the present makes the first sleep end at once.
  auto next = async::Clock::now();
  while (!stop.fired()) {
    auto stopped = stop.wait();
    auto tick = async::sleep_until(next);
    const auto first = co_await (std::move(stopped) || std::move(tick));
    // Index 0 means the stop won the race; the second test catches a signal that fired as the
    // timer ended.
    if (first.index() == 0 || stop.fired()) co_return;
    // Reads the clock afresh, so a late pass also drops codes that expired meanwhile.
    sweep_expired_codes(*codes, async::Clock::now());
    // Fixed rate: a slow pass does not push the later ones back.
    next += kCodeSweepPeriod;
  }
}

}  // namespace kavro::auth_server
