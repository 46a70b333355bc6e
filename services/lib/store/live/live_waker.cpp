/*
 * Keeps one LIVE query registered by running connection attempts in a loop. Each attempt connects,
 * performs the signin, use and query calls in turn, and then serves a single event loop that
 * handles frames, pings, the idle limit and the coalescing window. Matching frames set a deadline
 * in NudgeState, and the event loop signals the notifier when it passes. Any error ends the
 * attempt and returns to live_waker_loop, which chooses the delay before the next one.
 * live_rpc_call reads the socket itself and drops frames that are not its answer, so it belongs
 * before the event loop, not beside it.
 */
#include "live/live_waker.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "live/live_protocol.hpp"
#include "live/nudge_state.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "ws/ws_client.hpp"

namespace kavro::live {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error::LibError;
using Clock = std::chrono::steady_clock;

namespace {

// Notifications carry whole rows; leave room for large ones.
constexpr std::size_t kMessageMax = 64 * 1024 * 1024;
// How long a failed ping or request write waits for the read side to report
// the stream's end.
constexpr std::chrono::seconds kPingFailureGrace{1};

LibError socket_error(std::string_view detail) {
  return LibError::db(fmt::format("SurrealDB live websocket error: {}", detail));
}

// The reader's error becomes a LibError that keeps the line and column, so the log can tell where
// a frame stopped being JSON.
std::expected<json::Value, LibError> parse_frame(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::DuplicateMembers::kKeep;
  auto value = json::read(text, options);
  if (!value) {
    const auto& e = value.error();
    return std::unexpected(error::JsonError{e.description, e.position.line, e.position.column});
  }
  return std::move(*value);
}

// Text frames, and byte frames that hold UTF-8 text, carry JSON.
bool carries_text(const ws::WsMessage& m) { return m.text || text::is_valid_utf8(m.data); }

}  // namespace

asio::awaitable<std::expected<json::Value, LibError>> live_rpc_call(ws::WsClient& socket, std::string_view method,
                                                                    const json::Value& params) {
  // A fresh id per call ties the answer to this request; frames with another id, or none, are
  // passed over below.
  const std::string id = live_request_id();
  auto sent = co_await socket.write(live_request_text(id, method, params), true);
  // The stream may end while the request is on its way, and then the write
  // fails too ("Operation canceled" once the read side has seen the end
  // first, else it succeeds): which error comes first is timing. The stream's
  // end is the cause and what the caller is owed, so a failed write waits a
  // moment for the read side to report it; an answer already received is
  // still taken. Only a write failure the read side does not explain is
  // reported as such.
  std::optional<Clock::time_point> read_until;
  if (!sent) read_until = Clock::now() + kPingFailureGrace;
  for (;;) {
    // The grace period is one fixed instant, so frames skipped in the meantime do not prolong it.
    // Index 0 means the read side became ready before the timer. sent.error() is valid here
    // because read_until is set only after a failed write.
    if (read_until) {
      auto ready = co_await (socket.wait_ready() || async::sleep_until(*read_until));
      if (ready.index() != 0) co_return std::unexpected(socket_error(sent.error()));
    }
    auto message = co_await socket.read();
    if (!message) {
      const auto& end = message.error();
      switch (end.kind) {
        case ws::WsEnd::Kind::kClosed:
          co_return std::unexpected(
              LibError::db(fmt::format("websocket closed during {}: {}", method, ws::close_text(end.close))));
        case ws::WsEnd::Kind::kEof:
          co_return std::unexpected(
              LibError::db(fmt::format("websocket closed while waiting for {} response", method)));
        case ws::WsEnd::Kind::kError:
          co_return std::unexpected(socket_error(end.error));
      }
    }
    if (!carries_text(*message)) continue;
    auto value = parse_frame(message->data);
    if (!value) co_return std::unexpected(std::move(value.error()));
    if (!value->is_object()) continue;
    const auto* answer_id = value->find("id");
    if (answer_id == nullptr || !answer_id->is_string() || answer_id->as_string() != id) continue;
    // "error" is looked at before "result", so an answer that carries both counts as a failure.
    if (const auto* err = value->find("error")) {
      co_return std::unexpected(
          LibError::db(fmt::format("SurrealDB RPC {} failed: {}", method, json::write_sorted(*err))));
    }
    const auto* result = value->find("result");
    co_return result == nullptr ? json::Value() : *result;
  }
}

// The reference parameters must stay alive until the coroutine finishes; live_waker_loop holds
// them in its own frame while it awaits this one.
asio::awaitable<std::expected<void, LibError>> live_connection_run(const config::EnvConfig& config,
                                                                   std::string_view service,
                                                                   const LiveSubscription& subscription,
                                                                   bool nudge_on_arm, const LiveTimings& timings,
                                                                   bool* armed) {
  // A bad endpoint fails before any network traffic, yet the outer loop retries it with back-off
  // like other errors.
  auto url = live_ws_endpoint(config.surreal_endpoint);
  if (!url) co_return std::unexpected(std::move(url.error()));
  ws::WsClientOptions options;
  options.message_max = kMessageMax;
  auto connected = co_await ws::WsClient::connect(*url, options);
  if (!connected) co_return std::unexpected(socket_error(connected.error()));
  ws::WsClient& socket = *connected;

  // The params are built first: g++ 12 cannot build braced lists inside
  // co_await operands.
  const json::Value signin_params =
      json::Value::array({json::Value::object({json::Member{"pass", json::Value::string(config.surreal_pass), {}},
                                               json::Member{"user", json::Value::string(config.surreal_user), {}}})});
  const json::Value use_params =
      json::Value::array({json::Value::string(config.surreal_namespace), json::Value::string(config.surreal_database)});
  const json::Value query_params = json::Value::array({json::Value::string(subscription.statement)});

  // The order matters: the session must be signed in before it selects a namespace and database,
  // and the LIVE statement runs against that selection.
  auto signin = co_await live_rpc_call(socket, "signin", signin_params);
  if (!signin) co_return std::unexpected(std::move(signin.error()));
  auto use = co_await live_rpc_call(socket, "use", use_params);
  if (!use) co_return std::unexpected(std::move(use.error()));
  auto query = co_await live_rpc_call(socket, "query", query_params);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto registered = live_registration_id(*query);
  // A registration error and an answer without an id end in the same message with the label. The
  // inner text is embedded, so a refused status whose "result" says "The table 'x' does not exist"
  // can still be recognised by is_missing_table_error in the outer loop.
  if (!registered || !registered->has_value()) {
    const LibError e = registered
                           ? LibError::db(fmt::format("SurrealDB LIVE query registration did not return a live id: {}",
                                                      json::write_sorted(*query)))
                           : registered.error();
    co_return std::unexpected(
        LibError::db(fmt::format("LIVE query `{}` registration failed: {}", subscription.label, e.text())));
  }
  const std::string live_id = **registered;

  // The window belongs to this connection and starts closed.
  NudgeState nudge{std::nullopt, subscription.notifier, subscription.debounce};
  log::info(kLogTarget, "live waker armed",
            {{"service", std::string(service)}, {"subscription", std::string(subscription.label)}});
  // Set only after registration has succeeded, because the return value tells how the connection
  // ended and not whether it was ever armed.
  if (armed != nullptr) *armed = true;
  // Signals at once, without the debounce, so the consumer can catch up on changes made before the
  // query was registered.
  if (nudge_on_arm) subscription.notifier->notify_one();

  auto next_ping = Clock::now();  // the first ping goes out right after arming
  auto idle_deadline = Clock::now() + timings.idle_limit;
  for (;;) {
    // Control frames (pongs) count as inbound too; the client stamps them.
    idle_deadline = std::max(idle_deadline, socket.last_inbound() + timings.idle_limit);
    // Sleeps until the nearest of the due times. With a ping due in 20 s, the idle limit in 80 s
    // and a window closing in 250 ms, the sleep lasts 250 ms.
    auto wake_at = std::min(next_ping, idle_deadline);
    if (nudge.deadline) wake_at = std::min(wake_at, *nudge.deadline);

    // The race cancels the side that loses. wait_ready only reports readiness and try_read takes
    // the message afterwards, so a timer that wins does not cancel a read that is handing over a
    // frame.
    auto event = co_await (socket.wait_ready() || async::sleep_until(wake_at));
    if (event.index() == 0) {
      auto ready = socket.try_read();
      if (!ready) continue;
      auto& message = *ready;
      idle_deadline = Clock::now() + timings.idle_limit;
      if (!message) {
        const auto& end = message.error();
        switch (end.kind) {
          case ws::WsEnd::Kind::kClosed:
            co_return std::unexpected(LibError::db(fmt::format("websocket closed: {}", ws::close_text(end.close))));
          // The stream's end counts as success here because no request is open, whereas
          // live_rpc_call reports it as an error, being still owed an answer.
          case ws::WsEnd::Kind::kEof:
            co_return std::expected<void, LibError>{};
          case ws::WsEnd::Kind::kError:
            co_return std::unexpected(socket_error(end.error));
        }
      }
      if (!carries_text(*message)) continue;
      auto handled = handle_live_frame(message->data, service, subscription.label, live_id, nudge);
      // A frame that is not JSON ends the connection, and the outer loop then reconnects.
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      continue;
    }

    const auto now = Clock::now();
    if (nudge.deadline && *nudge.deadline <= now) {
      // Cleared before signalling, so the next match opens a new window. With a 250 ms debounce,
      // matches at 0, 100 and 240 ms give one signal at about 250 ms, and a match at 300 ms gives
      // another at about 550 ms.
      nudge.deadline.reset();
      nudge.notifier->notify_one();
    }
    if (next_ping <= now) {
      // Counted from now rather than from the missed due time, so a late turn is not followed by a
      // burst of pings. With the defaults, pings at 25, 50 and 75 s can go unanswered before the
      // 90 s idle limit is reached.
      next_ping = now + timings.ping_period;
      auto pinged = co_await socket.ping();
      if (!pinged) {
        // A ping fails at once when the server has just closed the stream;
        // the read side then tells how it ended, which is the real cause.
        auto ended = co_await (socket.wait_ready() || async::sleep_for(kPingFailureGrace));
        if (ended.index() != 0) co_return std::unexpected(socket_error(pinged.error()));
        // Switches pings off for the rest of this connection, so the loop goes back to reading
        // frames still waiting and then the end of the stream.
        next_ping = Clock::time_point::max();
        continue;
      }
    }
    // Pongs may have been stamped during the sleep without waking the loop. Without this refresh a
    // quiet connection whose pings are answered could be taken for dead.
    idle_deadline = std::max(idle_deadline, socket.last_inbound() + timings.idle_limit);
    if (idle_deadline <= now) {
      co_return std::unexpected(
          LibError::db(fmt::format("no inbound live waker websocket frames for {}s",
                                   std::chrono::duration_cast<std::chrono::seconds>(timings.idle_limit).count())));
    }
  }
}

// config and subscription are taken by value because the task outlives the call that started it.
// service is only a view, so its text must live as long as the task.
asio::awaitable<void> live_waker_loop(config::EnvConfig config, std::string_view service, LiveSubscription subscription,
                                      bool nudge_on_arm, LiveTimings timings) {
  LiveBackoff backoff = timings.backoff;
  backoff.current = backoff.initial;
  bool missing_logged = false;
  bool armed_before = false;
  for (;;) {
    const auto start = Clock::now();
    // nudge_on_arm signals on each arming, nudge_on_rearm only from the second one on. With just
    // the latter set, attempts that end failed, armed, failed, armed signal once, in the fourth.
    const bool nudge = nudge_on_arm || (subscription.nudge_on_rearm && armed_before);
    bool armed = false;
    auto run = co_await live_connection_run(config, service, subscription, nudge, timings, &armed);
    armed_before = armed_before || armed;
    const auto lasted = std::max(Clock::duration::zero(), Clock::now() - start);
    // Measured from the start of the attempt, connecting included. The reset comes before the next
    // delay is computed, so a long run is followed by a delay from the initial setting.
    if (lasted >= timings.stable_run) backoff.current = backoff.initial;

    if (run) {
      missing_logged = false;
      log::warn(kLogTarget, "live waker socket closed", {{"service", std::string(service)}});
      co_await async::sleep_for(next_backoff_delay(backoff));
      continue;
    }
    // A missing table has a fixed, long retry interval and does not advance the back-off. It is
    // logged once per episode; any other outcome clears the flag, so a later episode is logged
    // again.
    if (is_missing_table_error(run.error())) {
      if (!missing_logged) {
        missing_logged = true;
        log::info(kLogTarget, "live waker optional table missing; backing off registration retry",
                  {{"service", std::string(service)},
                   {"reprobe_seconds",
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.missing_reprobe).count())},
                   {"error", run.error().text()}});
      }
      co_await async::sleep_for(timings.missing_reprobe);
      continue;
    }
    missing_logged = false;
    const auto delay = next_backoff_delay(backoff);
    log::warn(kLogTarget, "live waker disconnected",
              {{"service", std::string(service)}, {"error", run.error().text()}});
    co_await async::sleep_for(delay);
  }
}

async::Task<void> live_task_spawn(const asio::any_io_executor& ex, const config::EnvConfig& config,
                                  std::string_view service, LiveSubscription subscription, bool nudge_on_arm,
                                  LiveTimings timings) {
  // The config is cloned and the subscription moved into the coroutine, so the caller's objects
  // may go away once this returns.
  return async::spawn(
      ex, live_waker_loop(config::clone_config(config), service, std::move(subscription), nudge_on_arm, timings));
}

}  // namespace kavro::live
