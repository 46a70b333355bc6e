#include "db/record_live.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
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
#include "db/credential_refusal.hpp"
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
// How soon a check of the credential asks the database's health: sooner
// than the check's own request does (kAnswerWatchAfter), so that a database
// that answers neither ends the channel as unanswered before the check
// comes back unable to tell.
constexpr std::chrono::seconds kStandingSilenceAfter{1};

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

// The value under the text key `key` of a map, to be written in place.
CborValue* member(CborValue& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  for (auto& pair : map.pairs()) {
    if (pair.key.is_text() && pair.key.string() == key) return &pair.value;
  }
  return nullptr;
}

// The message of the database's refusal of the session's credential in a
// frame: an answer's error, or the error a live query was ended with (a
// KILLED notification); nothing in any other frame.
CborValue* credential_refusal_in(CborValue& frame) {
  CborValue* error = member(frame, "error");
  if (error == nullptr) {
    CborValue* note = member(frame, "result");
    const CborValue* action = note != nullptr ? member(*note, "action") : nullptr;
    if (action == nullptr || !action->is_text() || action->string() != "KILLED") return nullptr;
    error = member(*note, "result");
  }
  CborValue* message = error != nullptr ? member(*error, "message") : nullptr;
  if (message == nullptr || !message->is_text() || !is_credential_refusal(message->string())) return nullptr;
  return message;
}

class Relay {
 public:
  Relay(const DbClient& client, BrowserFrameSource& source, BrowserFrameSink& sink, ws::WsClient& db, CborValue session,
        LiveLimits limits, LiveClock::time_point token_deadline, LiveStanding standing)
      : client_(client),
        source_(source),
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

  // Why the channel ended: the first cause, and what became of the calls
  // the web app left waiting.
  [[nodiscard]] LiveEnding ending() const {
    if (cancelled_) {
      // Whatever was in flight was cut off with the channel: no outcome
      // is known.
      LiveEnding out{"the channel was cancelled (the server stopping)", 0};
      if (!in_flight_.empty()) {
        out.why += " with " + std::to_string(in_flight_.size()) + " call(s) in flight, whose outcome is not known";
      }
      if (!why_.empty()) out.why += "; before that, " + why_;
      return out;
    }
    LiveEnding out{why_.empty() ? "the channel ended" : why_, left_waiting_};
    if (left_waiting_ == 1) out.why += "; " + std::string(kLeftOneWaiting);
    if (left_waiting_ > 1) {
      out.why += "; the " + std::to_string(left_waiting_) +
                 " calls it left waiting ran to their end, their answers going nowhere";
    }
    return out;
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
      cancelled_ = true;
    }
    // A cancelled coroutine can await nothing more: from here on the
    // caller's cancellation is filtered out, since this wait is what keeps
    // the source safe, and it is short (a source's next() ends on
    // cancellation).
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    if (!thrown && !result && is_database_unanswered(result.error()) && !browser_gone_) {
      co_await say_close(standing_.unanswered);
    }
    co_await pull_.stop();
    if (thrown) std::rethrow_exception(thrown);
    co_return result;
  }

 private:
  using Step = std::expected<void, LibError>;
  static Step ok() { return {}; }

  // A request sent to the database whose answer has not come yet.
  struct InFlight {
    std::string id;
    LiveClock::time_point deadline;
  };
  // Requests in flight at once: past it the web app's next frames wait in
  // its socket until an answer comes.
  static constexpr std::size_t kInFlightMax = 64;

  std::chrono::seconds operation_time() const { return std::chrono::seconds(limits_.operation_secs); }

  static LiveClock::time_point renewal_point(LiveClock::time_point deadline, std::chrono::milliseconds ahead) {
    if (ahead.count() <= 0 || deadline == LiveClock::time_point::max()) return deadline;
    const auto now = LiveClock::now();
    if (deadline <= now) return deadline;
    return deadline - std::min<LiveClock::duration>(ahead, (deadline - now) / 2);
  }

  void because(std::string reason) {
    if (why_.empty()) why_ = std::move(reason);
  }

  Step failed(std::string reason, LibError error) {
    because(std::move(reason));
    return std::unexpected(std::move(error));
  }

  // The channel stops taking requests; it ends once what is in flight was
  // answered. Only pings still go through meanwhile, so that a client that
  // waits for a long answer keeps its link.
  void begin_end(std::string reason) {
    ending_ = true;
    because(std::move(reason));
  }

  // The web app is gone (its socket ended, or it took no frame in time):
  // nothing more is sent to it, and what it left waiting is carried to its
  // end in the database, so that no call of it stops half-way.
  void browser_gone(std::string reason) {
    if (browser_gone_) return;
    browser_gone_ = true;
    left_waiting_ = in_flight_.size();
    because(std::move(reason));
  }

  asio::awaitable<void> say_close(const LiveClose& close) {
    if (close.code != 0 && !browser_gone_) co_await sink_.close(close.code, close.reason);
  }

  // The token's end, its renewal and the credential's standing, while the
  // channel still takes requests.
  asio::awaitable<void> look_at_the_clock() {
    if (ending_) {
      // Nothing asks any more; a nudge is let go of so that the wait below
      // does not wake at once again and again.
      if (nudged_->woken()) nudged_.emplace(standing_.nudge->prepare());
      co_return;
    }
    const auto now = LiveClock::now();
    if (now >= token_deadline_) {
      begin_end("its database token expired");
    } else if (now >= renew_at_) {
      token_due_ = true;
      begin_end("its database token was due");
    } else if (!co_await still_stands() && !database_silent_) {
      begin_end(credential_ended_ ? "its sign-in ended" : "its sign-in's rights changed");
    }
  }

  LiveClock::time_point next_wake() const {
    auto wake = LiveClock::time_point::max();
    if (!ending_) wake = standing_.stands ? std::min(renew_at_, next_check_) : renew_at_;
    if (!in_flight_.empty()) wake = std::min(wake, in_flight_.front().deadline);
    return wake;
  }

  asio::awaitable<Step> loop_and_teardown() {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      co_await look_at_the_clock();
      if (database_silent_) co_return failed(std::string(kDatabaseUnanswered), database_unanswered_error());
      if ((ending_ || browser_gone_) && in_flight_.empty()) break;
      // Deadlines follow the order of the sends, so the first is the
      // earliest.
      if (!in_flight_.empty() && LiveClock::now() >= in_flight_.front().deadline) {
        co_return failed("the database did not answer a call within " + std::to_string(limits_.operation_secs) + " s",
                         unsettled_error());
      }
      // The events in fixed order: web app, database. A read of the web
      // app stays pending even at the cap (its frame is held until there
      // is room), since its socket answers pings only while read.
      const bool room = in_flight_.size() < kInFlightMax;
      if (!browser_gone_) pull_.start(ex);
      if (room) {
        if (auto browser = pull_.take()) {
          if (!*browser) {
            browser_gone(source_.end_reason());
            continue;
          }
          auto taking = on_browser_frame(std::move(**browser));
          auto step = co_await std::move(taking);
          if (!step) co_return step;
          continue;
        }
      }
      if (auto ready = db_.try_read()) {
        auto reading = on_database_message(std::move(*ready));
        auto step = co_await std::move(reading);
        if (!step) co_return step;
        continue;
      }
      auto browser_waiter = pull_.prepare();
      if (room && pull_.ready()) continue;
      const auto wake = next_wake();
      if (in_flight_.empty()) {
        co_await (browser_waiter.wait() || db_.wait_ready() || async::sleep_until(wake) || nudged_->wait());
        continue;
      }
      // The web app waits for an answer: a database that stops answering
      // meanwhile ends the channel within seconds, not at the deadline.
      auto silence = until_database_silent(*client_.http, *client_.origin);
      auto woke = co_await (browser_waiter.wait() || db_.wait_ready() || async::sleep_until(wake) || nudged_->wait() ||
                            std::move(silence));
      if (woke.index() == 4) co_return failed(std::string(kDatabaseUnanswered), database_unanswered_error());
    }
    // Said before the pull that may wait is stopped: stopping it would drop
    // the web app's socket before the close message.
    if (credential_ended_ && !browser_gone_) co_await sink_.close(standing_.close_code, standing_.close_reason);
    if (changed_) co_await say_close(standing_.changed);
    if (token_due_ && !changed_) co_await say_close(standing_.renewed);
    std::vector<CborValue> no_params;
    auto detached = co_await bound_control_request(db_, session_, "detach", std::move(no_params), operation_time());
    if (!detached) co_return failed("the database did not answer the channel's detach", std::move(detached.error()));
    co_return ok();
  }

  // False once the credential no longer stands or its rights changed (the
  // channel then ends); asks only when a check is due or a nudge came. The
  // next waiter is taken before the check, so a nudge during it is kept for
  // the next turn.
  //
  // The check is raced against a watch of the database's health that gives
  // up sooner than the check's own request does: a check the database does
  // not answer cannot tell, and while the database hangs the checks follow
  // one another and begin the watch of a waiting request again each time,
  // so that watch alone would never end the channel. It ends here, saying
  // the database stopped answering (database_silent_).
  asio::awaitable<bool> still_stands() {
    if (!standing_.stands) co_return true;
    if (LiveClock::now() < next_check_ && !nudged_->woken()) co_return true;
    nudged_.emplace(standing_.nudge->prepare());
    auto checking = standing_.stands();
    auto silence = until_database_silent(*client_.http, *client_.origin, AnswerWatch{kStandingSilenceAfter});
    auto first = co_await (std::move(checking) || std::move(silence));
    if (first.index() == 1) {
      database_silent_ = true;
      co_return false;
    }
    const auto checked = std::get<0>(first);
    next_check_ = LiveClock::now() + standing_.every;
    if (checked == LiveStandingCheck::kEnded) credential_ended_ = true;
    if (checked == LiveStandingCheck::kChanged) changed_ = true;
    co_return checked == LiveStandingCheck::kStands;
  }

  static bool is_ping(const BoundRequest::Bound& request) {
    const auto* method = cbor_map_get(request.request, "method");
    return request.allowed && method != nullptr && method->is_text() && method->string() == "ping";
  }

  // A web app request is forwarded as it comes, beside those in flight: the
  // database runs one session's requests in their order, and answers a ping
  // at once beside a long call, so a client's keep-alive is never held
  // behind an answer it is waiting for.
  asio::awaitable<Step> on_browser_frame(std::string frame) {
    auto bound = bind_browser_request(frame, client_, session_, limits_.frame_max_bytes);
    if (std::holds_alternative<BoundRequest::Oversize>(bound.outcome)) {
      co_return failed("the web app sent a frame over the live frame limit", frame_too_large_error());
    }
    if (std::holds_alternative<BoundRequest::Invalid>(bound.outcome)) {
      begin_end("the web app sent a frame that is not a request");
      co_return ok();
    }
    auto& request = std::get<BoundRequest::Bound>(bound.outcome);
    // Once the channel ends nothing new reaches the database; the web app
    // sends it again on its next channel.
    if (!ending_ && LiveClock::now() >= token_deadline_) begin_end("its database token expired");
    if (!ending_ && !co_await still_stands()) {
      if (database_silent_) co_return failed(std::string(kDatabaseUnanswered), database_unanswered_error());
      begin_end(credential_ended_ ? "its sign-in ended" : "its sign-in's rights changed");
    }
    if (ending_ && !is_ping(request)) co_return ok();
    if (!request.allowed) {
      const CborValue reply = cbor_map_from_pairs(
          {{"id", CborValue::text(request.id)},
           {"error", cbor_map_from_pairs({{"code", CborValue::negative(static_cast<std::uint64_t>(-kRefusalCode - 1))},
                                          {"message", CborValue::text(std::string(kRefusalText))}})}});
      auto bytes = encode_cbor_frame(reply);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      auto passing = pass_on(std::move(*bytes));
      co_await std::move(passing);
      co_return ok();
    }
    auto bytes = encode_cbor_frame(request.request);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    auto sent = co_await db_.write(*bytes, false);
    if (!sent) co_return failed("the database socket failed: " + sent.error(), unsettled_error());
    in_flight_.push_back(InFlight{request.id, LiveClock::now() + operation_time()});
    co_return ok();
  }

  asio::awaitable<Step> on_database_message(std::expected<ws::WsMessage, ws::WsEnd> message) {
    if (!message) co_return failed("the database socket ended", unsettled_error());
    if (message->text) co_return failed("the database sent a text message", unsettled_error());
    auto value = decode_cbor_frame(message->data);
    if (!value) co_return failed("the database sent a frame that does not decode", std::move(value.error()));
    if (usable_id(*value) != nullptr) {
      auto answering = on_answer(std::move(message->data), *value);
      co_return co_await std::move(answering);
    }
    // A live notification: passed on once the server proved its version
    // again, after any that came meanwhile, and before the answers that did.
    if (browser_gone_) co_return ok();
    std::vector<std::string> first;
    first.push_back(std::move(message->data));
    auto probe = co_await live_floor_probe(db_, std::move(first));
    if (!probe) co_return failed("the database's version could not be confirmed", std::move(probe.error()));
    for (std::size_t i = 0; i < probe->deferred.size(); ++i) {
      auto note = decode_cbor_frame(probe->deferred[i]);
      if (!note) co_return failed("the database sent a frame that does not decode", std::move(note.error()));
      auto passing = pass_on(told_in_words(std::move(probe->deferred[i]), *note));
      co_await std::move(passing);
    }
    for (std::size_t i = 0; i < probe->stashed.size(); ++i) {
      auto stashed = decode_cbor_frame(probe->stashed[i]);
      if (!stashed) co_return failed("the database sent a frame that does not decode", std::move(stashed.error()));
      auto answering = on_answer(std::move(probe->stashed[i]), *stashed);
      auto step = co_await std::move(answering);
      if (!step) co_return step;
    }
    co_return ok();
  }

  // An answer settles the first request in flight with its id; one that
  // settles none was never asked for. An error answer (a refused statement,
  // a kill of no live query of this session) settles it as well: the
  // database said what it did, so the channel and the live queries on it go
  // on.
  asio::awaitable<Step> on_answer(std::string frame, const CborValue& value) {
    const auto* id = usable_id(value);
    const auto waiting =
        id != nullptr && id->is_text() ? std::ranges::find(in_flight_, id->string(), &InFlight::id) : in_flight_.end();
    if (waiting == in_flight_.end()) {
      co_return failed("the database answered a request the channel had not sent", unsettled_error());
    }
    in_flight_.erase(waiting);
    auto passing = pass_on(told_in_words(std::move(frame), value));
    co_await std::move(passing);
    co_return ok();
  }

  // A frame that says the database no longer takes the channel's
  // credential ends the channel (it runs nothing more there) and reaches the
  // web app in the standing's words; any other frame as it came.
  std::string told_in_words(std::string frame, const CborValue& value) {
    if (standing_.refused_words.empty()) return frame;
    CborValue told = value;
    CborValue* message = credential_refusal_in(told);
    if (message == nullptr) return frame;
    credential_ended_ = true;
    begin_end("the database no longer takes its credential: " + message->string());
    *message = CborValue::text(standing_.refused_words);
    auto bytes = encode_cbor_frame(told);
    return bytes ? std::move(*bytes) : std::move(frame);
  }

  // Sends a frame to the web app while it is there; one it does not take in
  // time ends its part of the channel.
  asio::awaitable<void> pass_on(std::string frame) {
    if (browser_gone_) co_return;
    auto sending = send_browser_frame(sink_, std::move(frame), token_deadline_);
    if (!co_await std::move(sending)) {
      browser_gone("the web app took no frame within " + std::to_string(kBrowserSendLimit.count()) + " s");
    }
  }

  const DbClient& client_;
  BrowserFrameSource& source_;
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
  std::deque<InFlight> in_flight_;
  std::string why_;
  std::size_t left_waiting_ = 0;
  bool credential_ended_ = false;
  bool changed_ = false;
  // A check of the credential met a database that answered nothing, not
  // even its health check (still_stands).
  bool database_silent_ = false;
  bool token_due_ = false;
  bool ending_ = false;
  bool browser_gone_ = false;
  bool cancelled_ = false;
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
                                                                 BrowserFrameSink& sink, LiveStanding standing,
                                                                 LiveEnding* ending) {
  LiveEnding unused;
  LiveEnding& said = ending != nullptr ? *ending : unused;
  const auto failed = [&said](std::string reason, LibError error) {
    said.why = std::move(reason);
    return std::unexpected(std::move(error));
  };
  if (!client.bearer_only()) co_return failed("its client holds stored credentials", unsettled_error());

  LiveLimits limits;
  // The caller's own rights apply to the settings read; a failure means defaults.
  auto settings = co_await query_statement(QueryBindings(client, "RETURN fn::ui_settings_get();"));
  if (settings) limits = live_limits_from_settings(*settings);

  auto token = current_token(client);
  if (!token) co_return failed("its database token could not be read", std::move(token.error()));
  auto token_deadline = live_token_deadline((*token)->text);
  if (!token_deadline) co_return failed("its database token has no future expiry", std::move(token_deadline.error()));

  ws::WsClientOptions options;
  options.subprotocol = "cbor";
  options.message_max = static_cast<std::size_t>(limits.frame_max_bytes);
  options.write_buffer_bytes = kSocketBufferBytes;
  auto connected = co_await ws::WsClient::connect(live_rpc_address(client.endpoint), options);
  if (!connected) co_return failed("the database could not be reached: " + connected.error(), unsettled_error());
  ws::WsClient& db = *connected;

  const CborValue session = new_bound_session();
  const std::chrono::seconds op(limits.operation_secs);
  std::vector<CborValue> none;
  auto attached = co_await bound_control_request(db, session, "attach", std::move(none), op);
  if (!attached) co_return failed("the database refused the channel's attach", std::move(attached.error()));
  // Named first: g++ 12 cannot build braced lists inside co_await operands.
  std::vector<CborValue> scope{CborValue::text(client.ns), CborValue::text(client.database)};
  auto used = co_await bound_control_request(db, session, "use", std::move(scope), op);
  if (!used) co_return failed("the database refused the channel's use", std::move(used.error()));
  std::vector<CborValue> credentials{CborValue::text((*token)->text)};
  auto authenticated = co_await bound_control_request(db, session, "authenticate", std::move(credentials), op);
  if (!authenticated) {
    co_return failed("the database refused the channel's authenticate", std::move(authenticated.error()));
  }

  std::vector<std::string> nothing_deferred;
  auto probe = co_await live_floor_probe(db, std::move(nothing_deferred));
  if (!probe) co_return failed("the database's version could not be confirmed", std::move(probe.error()));
  // Nothing may arrive unasked before the web app has asked anything.
  if (!probe->deferred.empty() || !probe->stashed.empty()) {
    co_return failed("the database sent a frame unasked before the channel opened", version_floor_error());
  }

  Relay relay(client, source, sink, db, session, limits, *token_deadline, std::move(standing));
  std::expected<void, LibError> ran;
  std::exception_ptr thrown;
  try {
    ran = co_await relay.run();
  } catch (...) {
    thrown = std::current_exception();
  }
  said = relay.ending();
  if (thrown) std::rethrow_exception(thrown);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return relay.end();
}

}  // namespace kavro::db
