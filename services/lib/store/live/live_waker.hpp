#pragma once
// The live waker: a background task that keeps its own websocket to the
// database, registers one LIVE SELECT and signals a notifier (once per
// coalescing window) whenever the server pushes a notification for it. It
// reconnects with back-off for ever; failures show only in the log (target
// "live_waker").

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "config/env_config.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "live/live_backoff.hpp"
#include "live/live_subscription.hpp"

namespace kavro::ws {
class WsClient;
}

namespace kavro::live {

// The waker's clock constants. Programs use the defaults; tests shorten them.
struct LiveTimings {
  // Keeps idle connections (and proxies in between) from timing out.
  std::chrono::milliseconds ping_period{std::chrono::seconds(25)};
  // No frame for this long (pongs included) means the server is gone.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
  // A connection that lasted this long resets the back-off.
  std::chrono::milliseconds stable_run{std::chrono::seconds(60)};
  // A missing table is probed again this much later.
  std::chrono::milliseconds missing_reprobe{std::chrono::seconds(1800)};
  LiveBackoff backoff;
};

// Starts the waker on `ex` and returns at once. The task never ends by
// itself: abort() on the handle stops it; dropping the handle leaves it running.
[[nodiscard]] async::Task<void> live_task_spawn(const boost::asio::any_io_executor& ex, const config::EnvConfig& config,
                                                std::string_view service, LiveSubscription subscription,
                                                bool nudge_on_arm, LiveTimings timings = {});

// The task body: connection attempts for ever, with back-off between them.
[[nodiscard]] boost::asio::awaitable<void> live_waker_loop(config::EnvConfig config, std::string_view service,
                                                           LiveSubscription subscription, bool nudge_on_arm,
                                                           LiveTimings timings);

// One connection from connect to end. Success when the server ended the
// stream; otherwise Config (endpoint), Json (a frame that is not JSON) or Db.
// `armed`, when given, is set once the query is registered.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> live_connection_run(
    const config::EnvConfig& config, std::string_view service, const LiveSubscription& subscription, bool nudge_on_arm,
    const LiveTimings& timings, bool* armed = nullptr);

// One request and its answer: the "result" member (null when absent).
// LibError::Db for send/receive failures, a close or end during the call,
// or an answer with "error"; Json for a frame that is not JSON.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> live_rpc_call(
    ws::WsClient& socket, std::string_view method, const json::Value& params);

}  // namespace kavro::live
