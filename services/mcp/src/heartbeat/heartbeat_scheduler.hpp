#pragma once
// The heartbeat scheduler: one background task of the service that runs a
// heartbeat pass at start, whenever a watched table of the module registry or
// of a served module changes (live queries), when the last pass said work
// falls due, and five seconds after a failed pass, until its stop signal fires.

#include <functional>
#include <map>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "async/task.hpp"
#include "config/env_config.hpp"
#include "heartbeat/heartbeat_pass.hpp"
#include "live/live_waker.hpp"

namespace kavro::heartbeat {

// What the scheduler can be given beyond its settings. The service uses the
// defaults; tests watch the passes and bring a bot wake of their own.
struct SchedulerOptions {
  // How a bot step wakes its bot: bot_wake_factory() unless a test brings
  // its own.
  StartBotWake start_bot_wake;
  // Called after every pass with its result (failures included).
  std::function<void(const std::expected<HeartbeatPassOutcome, error::LibError>&)> on_pass;
  live::LiveTimings live_timings;
};

// "<namespace>:<database>", the key a module's subscriptions are kept under.
[[nodiscard]] std::string module_connection_key(const config::EnvConfig& module);

// The task body; ends only when `stop` fires.
[[nodiscard]] boost::asio::awaitable<void> heartbeat_scheduler(config::EnvConfig config, async::StopSignal stop,
                                                               SchedulerOptions options = {});

// Starts the scheduler on `ex`, detached.
void spawn_heartbeat_scheduler(const boost::asio::any_io_executor& ex, config::EnvConfig config,
                               async::StopSignal stop);

}  // namespace kavro::heartbeat
