#include "db/record_live.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/notifier.hpp"
#include "async/timer.hpp"
#include "db/answer_watch.hpp"
#include "db/bound_request.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db/token.hpp"
#include "ws/ws_client.hpp"

namespace kavro::db {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using codec::CborValue;
using error::LibError;

namespace {

// Read and write buffers of the database socket.
constexpr std::size_t kSocketBufferBytes = 128 * 1024;

std::uint64_t clamp_setting(const json::Value& settings, std::string_view key, std::uint64_t lo, std::uint64_t hi) {
  const json::Value* v = settings.find(key);
  if (v == nullptr) return hi;
  auto n = v->as_u64();
  if (!n) return hi;
  return std::clamp(*n, lo, hi);
}

// One pull of the web app source, run beside the relay so the relay can wait
// for the web app, the database and the token deadline at once without ever
// cancelling a read half-way. A pulled frame stays here until it is taken.
class BrowserPull {
 public:
  explicit BrowserPull(BrowserFrameSource& source) : source_(source), state_(std::make_shared<State>()) {}

  // Starts a pull unless one is running, one is waiting to be taken, or the
  // source has ended.
  void start(const asio::any_io_executor& ex) {
    if (state_->running || state_->result || ended_) return;
    state_->running = true;
    auto state = state_;
    asio::co_spawn(
        ex,
        [state, &source = source_]() -> asio::awaitable<void> {
          auto frame = co_await source.next();
          state->result.emplace(std::move(frame));
        },
        asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {
          state->running = false;
          state->done.notify_one();
        }));
  }

  // A pulled frame (or the end: nothing inside), when one is ready.
  std::optional<std::optional<std::string>> take() {
    if (!state_->result) return std::nullopt;
    auto out = std::move(state_->result);
    state_->result.reset();
    if (!*out) ended_ = true;
    return out;
  }

  [[nodiscard]] bool ready() const { return state_->result.has_value(); }
  [[nodiscard]] async::Notifier::Waiter prepare() { return state_->done.prepare(); }

  // Cancels a running pull and waits until it has let go of the source.
  asio::awaitable<void> stop() {
    if (!state_->running) co_return;
    state_->cancel.emit(asio::cancellation_type::terminal);
    while (state_->running) {
      auto waiter = state_->done.prepare();
      if (!state_->running) break;
      co_await waiter.wait();
    }
  }

 private:
  struct State {
    bool running = false;
    std::optional<std::optional<std::string>> result;
    async::Notifier done;
    asio::cancellation_signal cancel;
  };
  BrowserFrameSource& source_;
  std::shared_ptr<State> state_;
  bool ended_ = false;
};

class Relay {
 public:
  Relay(const DbClient& client, BrowserFrameSource& source, BrowserFrameSink& sink, ws::WsClient& db, CborValue session,
        LiveLimits limits, LiveClock::time_point token_deadline, LiveStanding standing)
      : client_(client),
        sink_(sink),
        db_(db),
        pull_(source),
        session_(std::move(session)),
        limits_(limits),
        token_deadline_(token_deadline),
        renew_at_(renewal_point(token_deadline, standing.renew_ahead)),
        standing_(std::move(standing)) {
    // A notifier of its own, which nothing wakes, when no check is asked for.
    if (!standing_.nudge || !standing_.stands) standing_.nudge = std::make_shared<async::Notifier>();
    nudged_.emplace(standing_.nudge->prepare());
    next_check_ = LiveClock::now() + standing_.every;
  }

  [[nodiscard]] LiveEnd end() const {
    if (credential_ended_) return LiveEnd::kCredentialEnded;
    if (changed_) return LiveEnd::kChanged;
    return token_due_ ? LiveEnd::kTokenDue : LiveEnd::kClosed;
  }

  // The pull borrows the caller's source, so it is stopped and waited for
  // on every way out of the loop: a result, an error, and an exception (the
  // cancellation the HTTP server sends at its drain deadline among them).
  // A destructor cannot wait, hence the catch-all: a pull left pending would
  // resume later into a source the caller has freed.
  asio::awaitable<std::expected<void, LibError>> run() {
    std::exception_ptr thrown;
    Step result = ok();
    try {
      result = co_await loop_and_teardown();
    } catch (...) {
      thrown = std::current_exception();
    }
    // A cancelled coroutine can await nothing more: from here on the
    // caller's cancellation is filtered out, since this wait is what keeps
    // the source safe, and it is short (a source's next() ends on
    // cancellation).
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    if (!thrown && !result && is_database_unanswered(result.error())) co_await say_close(standing_.unanswered);
    co_await pull_.stop();
    if (thrown) std::rethrow_exception(thrown);
    co_return result;
  }

 private:
  using Step = std::expected<void, LibError>;
  static Step ok() { return {}; }

  std::chrono::seconds operation_time() const { return std::chrono::seconds(limits_.operation_secs); }

  static LiveClock::time_point renewal_point(LiveClock::time_point deadline, std::chrono::milliseconds ahead) {
    if (ahead.count() <= 0 || deadline == LiveClock::time_point::max()) return deadline;
    const auto now = LiveClock::now();
    if (deadline <= now) return deadline;
    return deadline - std::min<LiveClock::duration>(ahead, (deadline - now) / 2);
  }

  asio::awaitable<void> say_close(const LiveClose& close) {
    if (close.code != 0) co_await sink_.close(close.code, close.reason);
  }

  asio::awaitable<Step> loop_and_teardown() {
    const auto ex = co_await asio::this_coro::executor;
    while (running_) {
      // The events in fixed order: token deadline, the credential's
      // standing, web app, database.
      if (LiveClock::now() >= token_deadline_) break;
      if (LiveClock::now() >= renew_at_) {
        token_due_ = true;
        break;
      }
      if (!co_await still_stands()) break;
      pull_.start(ex);
      if (auto browser = pull_.take()) {
        if (!*browser) break;
        auto step = co_await on_browser_frame(std::move(**browser));
        if (!step) co_return step;
        continue;
      }
      if (auto ready = db_.try_read()) {
        auto step = co_await on_idle_database_message(std::move(*ready));
        if (!step) co_return step;
        continue;
      }
      auto browser_waiter = pull_.prepare();
      if (pull_.ready()) continue;
      const auto wake = standing_.stands ? std::min(renew_at_, next_check_) : renew_at_;
      co_await (browser_waiter.wait() || db_.wait_ready() || async::sleep_until(wake) || nudged_->wait());
    }
    // Said before the pull that may wait is stopped: stopping it would drop
    // the web app's socket before the close message.
    if (credential_ended_) co_await sink_.close(standing_.close_code, standing_.close_reason);
    if (changed_) co_await say_close(standing_.changed);
    if (token_due_ && !changed_) co_await say_close(standing_.renewed);
    std::vector<CborValue> no_params;
    auto detached = co_await bound_control_request(db_, session_, "detach", std::move(no_params), operation_time());
    if (!detached) co_return detached;
    co_return ok();
  }

  // False once the credential no longer stands or its rights changed (the
  // channel then ends); asks only when a check is due or a nudge came. The
  // next waiter is taken before the check, so a nudge during it is kept for
  // the next turn.
  asio::awaitable<bool> still_stands() {
    if (!standing_.stands) co_return true;
    if (LiveClock::now() < next_check_ && !nudged_->woken()) co_return true;
    nudged_.emplace(standing_.nudge->prepare());
    const auto checked = co_await standing_.stands();
    next_check_ = LiveClock::now() + standing_.every;
    if (checked == LiveStandingCheck::kEnded) credential_ended_ = true;
    if (checked == LiveStandingCheck::kChanged) changed_ = true;
    co_return checked == LiveStandingCheck::kStands;
  }

  asio::awaitable<Step> on_browser_frame(std::string frame) {
    auto bound = bind_browser_request(frame, client_, session_, limits_.frame_max_bytes);
    if (std::holds_alternative<BoundRequest::Oversize>(bound.outcome))
      co_return std::unexpected(frame_too_large_error());
    if (std::holds_alternative<BoundRequest::Invalid>(bound.outcome)) {
      running_ = false;
      co_return ok();
    }
    auto& request = std::get<BoundRequest::Bound>(bound.outcome);
    if (LiveClock::now() >= token_deadline_ || !co_await still_stands()) {
      running_ = false;
      co_return ok();
    }
    if (!request.allowed) {
      const CborValue reply = cbor_map_from_pairs(
          {{"id", CborValue::text(request.id)},
           {"error", cbor_map_from_pairs({{"code", CborValue::negative(static_cast<std::uint64_t>(-kRefusalCode - 1))},
                                          {"message", CborValue::text(std::string(kRefusalText))}})}});
      auto bytes = encode_cbor_frame(reply);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      if (!co_await send_browser_frame(sink_, std::move(*bytes), token_deadline_)) running_ = false;
      co_return ok();
    }
    co_return co_await forward(request);
  }

  asio::awaitable<Step> on_idle_database_message(std::expected<ws::WsMessage, ws::WsEnd> message) {
    if (!message || message->text) co_return std::unexpected(unsettled_error());
    auto value = decode_cbor_frame(message->data);
    if (!value) co_return std::unexpected(std::move(value.error()));
    // Nothing is in flight, so an answer here was never asked for.
    if (usable_id(*value) != nullptr) co_return std::unexpected(unsettled_error());
    std::vector<std::string> first;
    first.push_back(std::move(message->data));
    auto probe = co_await live_floor_probe(db_, session_, std::move(first));
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    if (probe->stashed) co_return std::unexpected(unsettled_error());
    co_await deliver(std::move(probe->deferred));
    co_return ok();
  }

  asio::awaitable<void> deliver(std::vector<std::string> frames) {
    for (auto& frame : frames) {
      if (!running_) co_return;
      if (!co_await send_browser_frame(sink_, std::move(frame), token_deadline_)) running_ = false;
    }
  }

  asio::awaitable<Step> forward(const BoundRequest::Bound& request) {
    auto bytes = encode_cbor_frame(request.request);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto sent = co_await db_.write(*bytes, false);
    if (!sent) co_return std::unexpected(unsettled_error());
    // While the request is in flight only the database is watched.
    const auto deadline = LiveClock::now() + operation_time();
    for (;;) {
      // The web app waits for this answer: a database that stops answering
      // meanwhile ends the channel within seconds, not at the deadline.
      auto reading = read_database_frame_before(db_, deadline);
      auto silence = until_database_silent(*client_.http, *client_.origin);
      auto first = std::move(reading) || std::move(silence);
      auto read_or_silence = co_await std::move(first);
      if (read_or_silence.index() == 1) co_return std::unexpected(database_unanswered_error());
      auto frame = std::move(std::get<0>(read_or_silence));
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      if (!frame->has_value()) co_return std::unexpected(unsettled_error());
      auto value = decode_cbor_frame(**frame);
      if (!value) co_return std::unexpected(std::move(value.error()));
      if (usable_id(*value) == nullptr) {
        std::vector<std::string> first;
        first.push_back(std::move(**frame));
        auto probe = co_await live_floor_probe(db_, session_, std::move(first));
        if (!probe) co_return std::unexpected(std::move(probe.error()));
        co_await deliver(std::move(probe->deferred));
        if (!probe->stashed) continue;
        auto stashed = decode_cbor_frame(*probe->stashed);
        if (!stashed) co_return std::unexpected(std::move(stashed.error()));
        const auto* id = cbor_map_get(*stashed, "id");
        if (id == nullptr || !id->is_text() || id->string() != request.id) co_return std::unexpected(unsettled_error());
        if (co_await on_response(std::move(*probe->stashed), *stashed, request.id)) co_return ok();
        continue;
      }
      if (co_await on_response(std::move(**frame), *value, request.id)) co_return ok();
    }
  }

  // Passes an answer on; true when it settles the request in flight. An
  // error answer (a refused statement, a kill of no live query of this
  // session) settles it as well: the database said what it did, so the
  // channel and the live queries on it go on.
  asio::awaitable<bool> on_response(std::string frame, const CborValue& value, const std::string& request_id) {
    if (running_ && !co_await send_browser_frame(sink_, std::move(frame), token_deadline_)) running_ = false;
    const auto* id = usable_id(value);
    co_return id != nullptr && id->is_text() && id->string() == request_id;
  }

  const DbClient& client_;
  BrowserFrameSink& sink_;
  ws::WsClient& db_;
  BrowserPull pull_;
  CborValue session_;
  LiveLimits limits_;
  LiveClock::time_point token_deadline_;
  LiveClock::time_point renew_at_;
  LiveStanding standing_;
  std::optional<async::Notifier::Waiter> nudged_;
  LiveClock::time_point next_check_;
  bool credential_ended_ = false;
  bool changed_ = false;
  bool token_due_ = false;
  bool running_ = true;
};

}  // namespace

LiveLimits live_limits_from_settings(const json::Value& settings) {
  LiveLimits limits;
  if (!settings.is_object()) return limits;
  limits.frame_max_bytes =
      clamp_setting(settings, "live_frame_max_bytes", LiveLimits::kFrameMin, LiveLimits::kFrameMax);
  limits.operation_secs =
      clamp_setting(settings, "live_operation_secs", LiveLimits::kOperationMinSecs, LiveLimits::kOperationMaxSecs);
  return limits;
}

std::expected<LiveClock::time_point, LibError> live_token_deadline(std::string_view token) {
  auto claims = jwt_payload(token);
  if (!claims || !claims->is_object()) return std::unexpected(unsettled_error());
  const json::Value* exp = claims->find("exp");
  if (exp == nullptr) return std::unexpected(unsettled_error());
  auto exp_secs = exp->as_u64();
  if (!exp_secs) return std::unexpected(unsettled_error());
  // Compared in whole seconds: "exp" is any unsigned number of seconds, and
  // the nanoseconds of a signed 64-bit clock end in the year 2262.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto wall_secs = std::chrono::floor<std::chrono::seconds>(wall);
  const auto now_secs = static_cast<std::uint64_t>(wall_secs.count());
  if (*exp_secs <= now_secs) return std::unexpected(unsettled_error());
  const std::uint64_t ahead = *exp_secs - now_secs;
  const auto start = LiveClock::now();
  // Past what the monotonic clock can represent the token does not expire
  // while this process runs.
  const auto room = std::chrono::floor<std::chrono::seconds>(LiveClock::time_point::max() - start);
  if (ahead >= static_cast<std::uint64_t>(room.count())) return LiveClock::time_point::max();
  const auto into_second = std::chrono::duration_cast<LiveClock::duration>(wall - wall_secs);
  return start + std::chrono::duration_cast<LiveClock::duration>(std::chrono::seconds(ahead)) - into_second;
}

std::string live_rpc_address(std::string_view endpoint) {
  std::string out;
  for (std::size_t i = 0; i < endpoint.size();) {
    if (endpoint.substr(i).starts_with("http://")) {
      out += "ws://";
      i += 7;
    } else {
      out.push_back(endpoint[i++]);
    }
  }
  while (out.ends_with('/')) out.pop_back();
  return out + "/rpc";
}

asio::awaitable<std::expected<LiveEnd, LibError>> run_bound_live(const DbClient& client, BrowserFrameSource& source,
                                                                 BrowserFrameSink& sink, LiveStanding standing) {
  if (!client.bearer_only()) co_return std::unexpected(unsettled_error());

  LiveLimits limits;
  // The caller's own rights apply to the settings read; a failure means defaults.
  auto settings = co_await query_statement(QueryBindings(client, "RETURN fn::ui_settings_get();"));
  if (settings) limits = live_limits_from_settings(*settings);

  auto token = current_token(client);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto token_deadline = live_token_deadline((*token)->text);
  if (!token_deadline) co_return std::unexpected(std::move(token_deadline.error()));

  ws::WsClientOptions options;
  options.subprotocol = "cbor";
  options.message_max = static_cast<std::size_t>(limits.frame_max_bytes);
  options.write_buffer_bytes = kSocketBufferBytes;
  auto connected = co_await ws::WsClient::connect(live_rpc_address(client.endpoint), options);
  if (!connected) co_return std::unexpected(unsettled_error());
  ws::WsClient& db = *connected;

  const CborValue session = new_bound_session();
  const std::chrono::seconds op(limits.operation_secs);
  std::vector<CborValue> none;
  auto attached = co_await bound_control_request(db, session, "attach", std::move(none), op);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // Named first: g++ 12 cannot build braced lists inside co_await operands.
  std::vector<CborValue> scope{CborValue::text(client.ns), CborValue::text(client.database)};
  auto used = co_await bound_control_request(db, session, "use", std::move(scope), op);
  if (!used) co_return std::unexpected(std::move(used.error()));
  std::vector<CborValue> credentials{CborValue::text((*token)->text)};
  auto authenticated = co_await bound_control_request(db, session, "authenticate", std::move(credentials), op);
  if (!authenticated) co_return std::unexpected(std::move(authenticated.error()));

  std::vector<std::string> nothing_deferred;
  auto probe = co_await live_floor_probe(db, session, std::move(nothing_deferred));
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // Nothing may arrive unasked before the web app has asked anything.
  if (!probe->deferred.empty() || probe->stashed) co_return std::unexpected(version_floor_error());

  Relay relay(client, source, sink, db, session, limits, *token_deadline, std::move(standing));
  auto ran = co_await relay.run();
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return relay.end();
}

}  // namespace kavro::db
