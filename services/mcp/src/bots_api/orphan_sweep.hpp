#pragma once
// The background sweep of bot replies whose driver is gone: every 15
// seconds, starting at once, fn::bot_sweep_orphan_turns runs in every
// module the service serves, told which lease owners are this service's
// running drives (whose turns it leaves). What counts as orphaned is the
// function's; a module that cannot be reached is logged and the others are
// swept.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "async/timer.hpp"
#include "config/env_config.hpp"

namespace kavro::bots_api {

inline constexpr std::chrono::seconds kSweepPeriod{15};
inline constexpr std::string_view kSweepSql = "RETURN fn::bot_sweep_orphan_turns($alive);";

// The sweep's clock; tests give a virtual one.
struct SweepClock {
  std::function<async::Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(async::Clock::duration)> sleep;
};

// One pass over the modules; failures are logged.
[[nodiscard]] boost::asio::awaitable<void> sweep_orphan_turns_once(const config::EnvConfig& config);

// Passes until `stop` fires while the task waits; a pass is never cut short.
[[nodiscard]] boost::asio::awaitable<void> orphan_turn_sweep(config::EnvConfig config, async::StopSignal stop,
                                                             SweepClock clock = {});

void spawn_orphan_turn_sweep(const boost::asio::any_io_executor& ex, config::EnvConfig config, async::StopSignal stop);

}  // namespace kavro::bots_api
