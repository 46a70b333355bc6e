#include "bot_turn/drive.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "audit/audit_rows.hpp"
#include "bot_rows/rows.hpp"
#include "bot_turn/tool_steps.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {

namespace {

using namespace std::chrono_literals;

json::Value drive_text(std::string_view t) { return json::Value::string(std::string(t)); }

json::Value drive_member_object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  std::vector<json::Member> out;
  for (const auto& [name, value] : members) out.push_back({std::string(name), value, {}});
  return json::Value::object(std::move(out));
}

json::Value text_block(std::string_view text) {
  return drive_member_object({{"type", drive_text("text")}, {"text", drive_text(text)}});
}

json::Value tool_use_block(const ModelToolCall& call) {
  return drive_member_object({{"type", drive_text("tool_use")},
                              {"id", drive_text(call.id)},
                              {"name", drive_text(call.name)},
                              {"input", call.input}});
}

json::Value assistant_message(std::vector<json::Value> blocks) {
  return drive_member_object({{"role", drive_text("assistant")}, {"content", json::Value::array(std::move(blocks))}});
}

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

async::Clock::time_point clock_now(const bot_rows::TurnClock& clock) {
  return clock.now ? clock.now() : async::Clock::now();
}

// A deadline past the clock's range is never reached.
async::Clock::time_point deadline_after(async::Clock::time_point now, std::int64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(async::Clock::time_point::max() - now);
  if (secs >= room.count()) return async::Clock::time_point::max();
  return now + std::chrono::seconds(std::max<std::int64_t>(secs, 1));
}

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void warn_drive_failure(const std::string& error, const std::string& turn) {
  log::warn(kDriveTarget, "bot reply driver failed", {{"error", error}, {"turn", turn}});
}

// The result is dropped: a lost lease shows in the next row write. A
// renewal that found no database is tried again soon: the lease may run out
// while the database is away, and another worker may take it once it is back.
boost::asio::awaitable<void> renew_lease(DriveState& s) {
  (void)co_await bot_rows::claim_turn_lease(*s.session, s.system, s.turn.turn, s.lease_owner, s.reply_caller);
  s.lease_renew_at = clock_now(s.clock) + (bot_rows::database_unreached(s.reply_caller)
                                               ? async::Clock::duration(bot_rows::kUnreachedPause)
                                               : async::Clock::duration(bot_rows::kLeaseRenewal));
}

boost::asio::awaitable<void> renew_lease_if_due(DriveState& s) {
  if (clock_now(s.clock) >= s.lease_renew_at) co_await renew_lease(s);
}

using Followups = std::expected<std::vector<std::string>, std::string>;

// What one model call keeps.
struct CallState {
  std::string text;
  std::vector<ModelToolCall> tools;
  std::size_t char_cap = 0;
  bool capped = false;
  bool wrote_text = false;
  bool write_at_once = false;     // the first text: written as soon as no event waits
  std::size_t pending_chars = 0;  // taken since the last write
};

// A bigger body waits longer between its writes, so the bytes sent stay
// near kTextWriteBytesPerSec however fast the model streams.
async::Clock::duration text_write_gap(std::size_t body_bytes) {
  const auto gap = std::chrono::microseconds(body_bytes * 1'000'000 / kTextWriteBytesPerSec);
  return std::clamp<async::Clock::duration>(gap, kMinTextWriteGap, kMaxTextWriteGap);
}

// When the text taken since the last write is due in the reply row: after
// more than kWriteAfterChars characters once the body's gap has passed, and
// any text at all a second after the last write.
std::optional<async::Clock::time_point> text_write_due(const DriveState& s, const CallState& call) {
  if (call.pending_chars == 0) return std::nullopt;
  if (call.write_at_once) return async::Clock::time_point::min();
  if (call.pending_chars > kWriteAfterChars) return s.text_written_at + text_write_gap(s.reply_body.size());
  return s.text_written_at + kMaxTextWriteGap;
}

// What a write that falls due now carries at most: the first one less than
// the rest (kFirstWriteChars).
std::size_t due_write_chars(const CallState& call) {
  return call.write_at_once ? kFirstWriteChars : std::numeric_limits<std::size_t>::max();
}

// Writes the text not yet in the row, at most `most_chars` of it; what stays
// is pending for the next write.
boost::asio::awaitable<std::optional<std::string>> write_text_now(
    DriveState& s, CallState& call, std::size_t most_chars = std::numeric_limits<std::size_t>::max()) {
  call.wrote_text = true;
  call.write_at_once = false;
  s.text_written_at = clock_now(s.clock);
  // Only the new part travels. A row that holds another text than the
  // drive believes (nothing known to cause one) gets the whole text again.
  const auto unwritten = std::string_view(s.reply_body).substr(std::min(s.stored_bytes, s.reply_body.size()));
  const auto unwritten_chars = s.reply_chars - std::min(s.stored_chars, s.reply_chars);
  const auto added = unwritten_chars > most_chars ? text::first_code_points(unwritten, most_chars) : unwritten;
  const auto added_chars = std::min(unwritten_chars, most_chars);
  auto appended =
      co_await bot_rows::append_reply_text(*s.session, s.turn.turn, s.model, added, s.stored_chars, s.reply_caller);
  if (!appended) co_return std::move(appended.error());
  if (*appended) {
    s.stored_bytes += added.size();
    s.stored_chars += added_chars;
  } else {
    auto written = co_await bot_rows::write_reply_text(*s.session, s.turn.turn, s.model, false, "open", s.reply_body,
                                                       s.reply_caller);
    if (!written) co_return std::move(written.error());
    s.stored_bytes = s.reply_body.size();
    s.stored_chars = s.reply_chars;
  }
  call.pending_chars = s.reply_chars - s.stored_chars;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> write_text_if_due(DriveState& s, CallState& call) {
  const auto due = text_write_due(s, call);
  if (!due || clock_now(s.clock) < *due || is_blank(s.reply_body)) co_return std::nullopt;
  co_return co_await write_text_now(s, call, due_write_chars(call));
}

ModelStepResult finish_with(DriveState& s, std::string notice, TurnEnd end) {
  s.reply_notice = std::move(notice);
  return StepFinished{end};
}

// The text rule for one chunk: append, cap, write when due. A failure text
// when the write failed.
boost::asio::awaitable<std::optional<std::string>> take_text(DriveState& s, CallState& call, std::string chunk) {
  co_await renew_lease_if_due(s);
  if (call.capped) co_return std::nullopt;
  // Counted once as it arrives: recounting the body per chunk made a long
  // reply cost the square of its length.
  const std::size_t chunk_chars = text::code_point_count(chunk);
  if (call.text.empty() && !chunk.empty() && !s.reply_body.empty()) {
    s.reply_body += "\n\n";
    s.reply_chars += 2;
  }
  s.reply_body += chunk;
  s.reply_chars += chunk_chars;
  call.text += chunk;
  if (s.reply_chars > call.char_cap) {
    s.reply_body = std::string(text::first_code_points(s.reply_body, call.char_cap));
    s.reply_chars = call.char_cap;
    call.capped = true;
    s.reply_notice = std::string(kLengthNotice);
  }
  call.pending_chars += chunk_chars;
  if (is_blank(s.reply_body)) co_return std::nullopt;
  if (call.capped) co_return co_await write_text_now(s, call);
  // The first text is due at once, but written by the wait for the next
  // event: events already received go first, so an answer that arrived
  // whole reaches the row once, in its settlement.
  if (!call.wrote_text) {
    call.write_at_once = true;
    co_return std::nullopt;
  }
  co_return co_await write_text_if_due(s, call);
}

// The text still waiting for its write, written before the reply goes on
// to tools or another call, so the row never lags behind a long step.
boost::asio::awaitable<std::optional<std::string>> write_pending_text(DriveState& s, CallState& call) {
  if (call.pending_chars == 0 || is_blank(s.reply_body)) co_return std::nullopt;
  co_return co_await write_text_now(s, call);
}

// The end rule, for the answer's last event.
boost::asio::awaitable<ModelStepResult> take_done(DriveState& s, CallState& call,
                                                  const ai::model_call::ModelStreamEvent::Finished& done) {
  if (done.reason == ai::model_call::FinishReason::Stopped)
    co_return finish_with(s, std::string(kStoppedNote), TurnEnd::kStopped);
  const bool tools_asked = done.reason == ai::model_call::FinishReason::ToolUse && !call.tools.empty();
  std::optional<std::vector<std::string>> taken;
  if (done.usage) {
    const auto tokens = static_cast<std::int64_t>(
        std::min<std::uint64_t>(done.usage->input_tokens + done.usage->output_tokens, INT64_MAX));
    if (tools_asked) {
      auto budget = co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 0, tokens, s.reply_caller);
      if (!budget) co_return finish_with(s, std::move(budget.error()), TurnEnd::kFailed);
      if (budget->expired()) co_return finish_with(s, limit_notice_text(budget->reason), TurnEnd::kExpired);
    } else {
      // The answer ends here: the follow-ups travel with the charge.
      auto charged = co_await charge_then_take_followups(*s.session, s.turn.turn, tokens, next_take(s), s.reply_caller);
      if (!charged) co_return finish_with(s, std::move(charged.error()), TurnEnd::kFailed);
      if (charged->budget.expired())
        co_return finish_with(s, limit_notice_text(charged->budget.reason), TurnEnd::kExpired);
      taken = std::move(charged->followups);
    }
  }
  if (tools_asked) {
    const auto budget = static_cast<std::uint64_t>(std::max<std::int64_t>(s.turn.tool_call_budget, 0));
    if (s.tool_steps < budget) {
      ++s.tool_steps;
      std::vector<json::Value> blocks;
      if (!is_blank(call.text)) blocks.push_back(text_block(call.text));
      for (const auto& t : call.tools) blocks.push_back(tool_use_block(t));
      s.messages.push_back(assistant_message(std::move(blocks)));
      if (auto failed = co_await write_pending_text(s, call))
        co_return finish_with(s, std::move(*failed), TurnEnd::kFailed);
      co_return std::move(call.tools);
    }
    if (budget == 0) {
      s.failed_body = FailedBody::kToolsDisabled;
      co_return finish_with(s, std::string(kToolsDisabled), TurnEnd::kFailed);
    }
    co_return finish_with(s, limit_notice_text(std::string("tool_calls")), TurnEnd::kExpired);
  }
  Followups followups = std::move(taken).value_or(std::vector<std::string>{});
  if (!taken) followups = co_await take_followups(*s.session, s.turn.turn, next_take(s), s.reply_caller);
  if (!followups) co_return finish_with(s, std::move(followups.error()), TurnEnd::kFailed);
  // The answer joins the messages also when the reply ends here: a question
  // that joins before the settlement takes the reply on (settle_with).
  if (!is_blank(call.text)) {
    std::vector<json::Value> blocks;
    blocks.push_back(text_block(call.text));
    s.messages.push_back(assistant_message(std::move(blocks)));
  }
  if (followups->empty()) co_return StepFinished{TurnEnd::kDone};
  append_followups(s.messages, *followups);
  if (auto failed = co_await write_pending_text(s, call))
    co_return finish_with(s, std::move(*failed), TurnEnd::kFailed);
  co_return StepContinue{};
}

// What the wait for the next event ended with.
struct NextEvent {
  std::optional<ai::model_call::ModelStreamItem> item;  // nothing once the stream has ended
  std::optional<std::string> failure;                   // a text write that failed
  bool out_of_time = false;                             // the reply's deadline came first
};

// Built outside the coroutine: g++ 12 mishandles a braced temporary built in one.
NextEvent event_of(ai::model_call::ModelStreamItem item) {
  NextEvent out;
  out.item.emplace(std::move(item));
  return out;
}
NextEvent write_failed(std::string failure) {
  NextEvent out;
  out.failure = std::move(failure);
  return out;
}
NextEvent out_of_time() {
  NextEvent out;
  out.out_of_time = true;
  return out;
}

// The next event, renewing the lease every 10 s and writing text that fell
// due while none arrives, until the reply's deadline.
boost::asio::awaitable<NextEvent> next_event(DriveState& s, CallState& call, ai::model_call::ModelStreamReceiver& rx) {
  while (true) {
    if (auto item = rx.try_recv()) {
      // The provider's request is limited to the reply's time left, so a
      // stream that failed once the deadline passed ran out with the reply:
      // it ends for its time limit, not as a provider failure.
      if (!*item && clock_now(s.clock) >= s.deadline) co_return out_of_time();
      co_return event_of(std::move(*item));
    }
    if (rx.ended()) co_return NextEvent();
    const auto now = clock_now(s.clock);
    if (now >= s.deadline) co_return out_of_time();
    if (now >= s.lease_renew_at) {
      co_await renew_lease(s);
      continue;
    }
    auto wake = std::min(s.lease_renew_at, s.deadline);
    if (const auto due = text_write_due(s, call); due && !is_blank(s.reply_body)) {
      if (now >= *due) {
        if (auto failed = co_await write_text_now(s, call, due_write_chars(call))) {
          co_return write_failed(std::move(*failed));
        }
        continue;
      }
      wake = std::min(wake, *due);
    }
    std::vector<boost::asio::awaitable<void>> waits;
    waits.push_back(rx.ready());
    waits.push_back(s.clock.sleep ? s.clock.sleep(wake - now) : async::sleep_for(wake - now));
    (void)co_await async::select(std::move(waits));
  }
}

// Kept outside the coroutine: g++ 12 mishandles a braced temporary built in one.
std::vector<std::string> drive_trimmed_bodies(const json::Value& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages.items()) {
    if (!m.is_object()) continue;
    auto body = bot_rows::json_text_member(m, "body");
    if (!body) continue;
    const auto trimmed = text::trim_unicode(*body);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

json::Value followup_args(const std::string& turn, std::string_view take) {
  return drive_member_object({{"turn", drive_text(turn)}, {"take", drive_text(take)}});
}

json::Value step_check_args(const std::string& turn, std::string_view take) {
  return drive_member_object({{"turn", drive_text(turn)},
                              {"tool_calls", json::Value::number("0")},
                              {"tokens", json::Value::number("0")},
                              {"take", drive_text(take)}});
}

// The answer of fn::bot_take_followups: held ones are none yet.
Followups followups_from(const json::Value& answer) {
  const auto* o = bot_rows::answer_object(answer);
  if (o == nullptr) return std::unexpected(std::string(kFollowupsUnreadable));
  if (const auto* held = o->find("held"); held != nullptr && held->is_bool() && held->as_bool()) {
    return std::vector<std::string>{};
  }
  const auto* messages = o->find("messages");
  if (messages == nullptr) return std::vector<std::string>{};
  return drive_trimmed_bodies(*messages);
}

}  // namespace

boost::asio::awaitable<void> sleep_until_deadline(const DriveState& s) {
  const auto now = clock_now(s.clock);
  const auto left = s.deadline > now ? s.deadline - now : async::Clock::duration::zero();
  if (s.clock.sleep) {
    co_await s.clock.sleep(left);
  } else {
    co_await async::sleep_for(left);
  }
}

std::uint64_t seconds_left(const DriveState& s, std::uint64_t cap) {
  if (s.deadline == async::Clock::time_point::max()) return cap;
  const auto now = clock_now(s.clock);
  const auto left = s.deadline > now ? std::chrono::ceil<std::chrono::seconds>(s.deadline - now).count() : 0;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(left), 1, std::max<std::uint64_t>(cap, 1));
}

std::string lease_owner_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("mcp-{}-{}", static_cast<std::uint32_t>(::getpid()), ns);
}

std::string reply_body_with_note(std::string_view text, std::string_view note, std::string_view status) {
  const bool note_blank = is_blank(note);
  if (!text.empty() && !note_blank) return fmt::format("{}\n\n_{}_", text, note);
  if (!text.empty()) return std::string(text);
  if (!note_blank) return std::string(note);
  return std::string(status == turn_end_text(TurnEnd::kDone) ? kNoModelText : kReplyFailed);
}

std::string limit_notice_text(const std::optional<std::string>& reason) {
  const std::string_view r = reason ? std::string_view(*reason) : std::string_view();
  if (reason && r == "tokens") {
    return "This reply reached its token budget \xE2\x80\x94 an admin can raise Reply length budget under Settings "
           "\xE2\x86\x92 Bots.";
  }
  if (reason && r == "deadline") return std::string(kTimeLimitNotice);
  if (reason && r == "tool_calls") {
    return "This reply used all its tool steps \xE2\x80\x94 an admin can raise Tools per reply under Settings "
           "\xE2\x86\x92 Bots.";
  }
  return "This reply reached a limit \xE2\x80\x94 an admin can change bot limits under Settings \xE2\x86\x92 Bots.";
}

std::string next_take(DriveState& s) { return fmt::format("{}-take-{}", s.lease_owner, ++s.takes); }

std::string next_row_key(DriveState& s) { return fmt::format("{}-row-{}", s.lease_owner, ++s.tool_rows); }

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> take_followups(
    const request::RequestSession& session, const std::string& turn, std::string_view take,
    const bot_rows::ReplyCaller& caller) {
  auto answer = co_await bot_rows::call_bot_row_function(session, kTakeFollowupsSql, followup_args(turn, take), caller,
                                                         bot_rows::Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return followups_from(*answer);
}

namespace {

std::expected<StepChecks, std::string> step_checks_from(const json::Value& answer) {
  const auto* o = bot_rows::answer_object(answer);
  const auto* budget = o == nullptr ? nullptr : o->find("budget");
  if (budget == nullptr) return std::unexpected(std::string(kFollowupsUnreadable));
  StepChecks out;
  out.budget = bot_rows::budget_outcome_from(*budget);
  if (const auto* stop = o->find("stop")) out.stop = stop->is_bool() && stop->as_bool();
  if (const auto* followups = o->find("followups")) {
    auto taken = followups_from(*followups);
    if (!taken) return std::unexpected(std::move(taken.error()));
    out.followups = std::move(*taken);
  }
  return out;
}

json::Value open_then_checks_args(const std::string& turn, std::string_view model, std::string_view take) {
  return drive_member_object({{"turn", drive_text(turn)},
                              {"open", bot_rows::reply_text_args(turn, model, false, "open", std::nullopt)},
                              {"checks", step_check_args(turn, take)}});
}

}  // namespace

boost::asio::awaitable<std::expected<StepChecks, std::string>> run_step_checks(const request::RequestSession& session,
                                                                               const std::string& turn,
                                                                               std::string_view take,
                                                                               const bot_rows::ReplyCaller& caller) {
  auto answer = co_await bot_rows::call_bot_row_function(session, kStepChecksScript, step_check_args(turn, take),
                                                         caller, bot_rows::Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return step_checks_from(*answer);
}

boost::asio::awaitable<std::expected<StepChecks, std::string>> open_then_run_step_checks(
    const request::RequestSession& session, const std::string& turn, std::string_view model, std::string_view take,
    const bot_rows::ReplyCaller& caller) {
  static const std::string statements = std::string(kOpenThenChecksHead) + std::string(kStepChecksScript);
  auto answers = co_await bot_rows::call_bot_row_statements(
      session, statements, open_then_checks_args(turn, model, take), caller, bot_rows::Resend::kAfterLoss);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (answers->size() != 3) co_return std::unexpected(std::string(kFollowupsUnreadable));
  for (auto& answer : *answers) {
    if (!answer) co_return std::unexpected(std::move(answer.error()));
  }
  co_return step_checks_from(*(*answers)[2]);
}

boost::asio::awaitable<std::expected<StepChecks, std::string>> charge_then_take_followups(
    const request::RequestSession& session, const std::string& turn, std::int64_t tokens, std::string_view take,
    const bot_rows::ReplyCaller& caller) {
  auto args = drive_member_object({{"turn", drive_text(turn)},
                                   {"tool_calls", json::Value::number("0")},
                                   {"tokens", json::Value::number(std::to_string(tokens))},
                                   {"take", drive_text(take)}});
  // A charge sent again after its answer was lost may count twice: the
  // budget then errs toward less room, never more.
  auto answers = co_await bot_rows::call_bot_row_statements(session, kChargeThenFollowupsScript, std::move(args),
                                                            caller, bot_rows::Resend::kAfterLoss);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (answers->size() != 3) co_return std::unexpected(std::string(kFollowupsUnreadable));
  auto& charge = (*answers)[0];
  if (!charge) co_return std::unexpected(std::move(charge.error()));
  auto& budget = (*answers)[1];
  if (!budget) co_return std::unexpected(std::move(budget.error()));
  StepChecks out;
  out.budget = bot_rows::budget_outcome_from(*budget);
  auto& followups = (*answers)[2];
  if (!followups) co_return std::unexpected(std::move(followups.error()));
  if (!followups->is_null()) {
    auto read = followups_from(*followups);
    if (!read) co_return std::unexpected(std::move(read.error()));
    out.followups = std::move(*read);
  }
  co_return out;
}

void append_followups(std::vector<json::Value>& messages, const std::vector<std::string>& followups) {
  for (const auto& text : followups) {
    if (!messages.empty() && messages.back().is_object()) {
      auto& last = messages.back();
      const auto role = bot_rows::json_text_member(last, "role");
      if (role && *role == "user") {
        json::Member* content = nullptr;
        for (auto& m : last.members()) {
          if (m.name == "content") content = &m;
        }
        if (content != nullptr && content->value.is_string()) {
          content->value = json::Value::string(content->value.as_string() + "\n" + text);
          continue;
        }
        if (content != nullptr && content->value.is_array()) {
          content->value.items().push_back(text_block(text));
          continue;
        }
      }
    }
    messages.push_back(drive_member_object({{"role", drive_text("user")}, {"content", drive_text(text)}}));
  }
}

boost::asio::awaitable<ModelStepResult> model_call_step(DriveState& s) {
  co_await renew_lease_if_due(s);
  if (clock_now(s.clock) >= s.deadline) {
    // The reply row is opened before it is settled, as when a call had run.
    if (s.open_pending) {
      s.open_pending = false;
      auto opened = co_await bot_rows::write_reply_text(*s.session, s.turn.turn, s.model, false, "open", std::nullopt,
                                                        s.reply_caller);
      if (!opened) co_return finish_with(s, std::move(opened.error()), TurnEnd::kFailed);
    }
    co_return finish_with(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
  }
  // The budget and the stop in one request: a turn pays one round trip for
  // them, not two, before every model call; the first also opens the row.
  // Each await in a statement of its own: g++ 12 mishandles one in a conditional expression.
  std::expected<StepChecks, std::string> checks;
  const std::string take = next_take(s);
  if (std::exchange(s.open_pending, false)) {
    checks = co_await open_then_run_step_checks(*s.session, s.turn.turn, s.model, take, s.reply_caller);
  } else {
    checks = co_await run_step_checks(*s.session, s.turn.turn, take, s.reply_caller);
  }
  if (!checks) co_return finish_with(s, std::move(checks.error()), TurnEnd::kFailed);
  if (checks->budget.expired()) {
    co_return finish_with(s, limit_notice_text(checks->budget.reason), TurnEnd::kExpired);
  }
  if (checks->stop) co_return finish_with(s, std::string(kStoppedNote), TurnEnd::kStopped);
  Followups followups = std::move(checks->followups).value_or(std::vector<std::string>{});
  if (!checks->followups) followups = co_await take_followups(*s.session, s.turn.turn, next_take(s), s.reply_caller);
  if (!followups) co_return finish_with(s, std::move(followups.error()), TurnEnd::kFailed);
  append_followups(s.messages, *followups);

  const auto executor = co_await boost::asio::this_coro::executor;
  auto request = ai::model_call::replace_request_list(s.request, s.messages);
  request.timeout_secs = seconds_left(s, request.timeout_secs);
  auto rx = ai::model_call::spawn_model_stream(executor, std::move(request), s.stop_signal);
  CallState call;
  call.char_cap = static_cast<std::size_t>(std::clamp<std::int64_t>(s.turn.reply_char_cap, 1, bot_rows::kMaxCharCap));
  call.capped = s.reply_chars >= call.char_cap;
  call.wrote_text = !s.reply_body.empty();
  while (true) {
    auto next = co_await next_event(s, call, rx);
    if (next.failure) co_return finish_with(s, std::move(*next.failure), TurnEnd::kFailed);
    if (next.out_of_time) co_return finish_with(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
    auto& item = next.item;
    if (!item || !*item) {
      // A failed reply keeps the text its row shows: the first text, not
      // yet written when the failure came with it, goes there first.
      if (call.write_at_once) (void)co_await write_pending_text(s, call);
      if (!item) {
        s.failure_note = std::string(kStreamEndedEarly);
        co_return finish_with(s, std::string(kStreamEndedEarly), TurnEnd::kFailed);
      }
      s.failure_note = failure_note_of(item->error());
      co_return finish_with(s, std::move(item->error().message), TurnEnd::kFailed);
    }
    auto& event = (*item)->value;
    if (auto* text = std::get_if<ai::model_call::ModelStreamEvent::Text>(&event)) {
      if (auto failed = co_await take_text(s, call, std::move(text->text))) {
        co_return finish_with(s, std::move(*failed), TurnEnd::kFailed);
      }
    } else if (auto* tool = std::get_if<ModelToolCall>(&event)) {
      call.tools.push_back(std::move(*tool));
    } else {
      const auto done = std::get<ai::model_call::ModelStreamEvent::Finished>(event);
      co_return co_await take_done(s, call, done);
    }
  }
}

namespace {

// The service's words for a failure the database's absence caused: the
// reply's time ran out while it was away, or a statement's answer went with it.
std::string_view database_failure_note(const bot_rows::ReplyCaller& caller) {
  if (bot_rows::database_unreached(caller)) return kDatabaseUnreached;
  if (bot_rows::database_lost(caller)) return kDatabaseLost;
  return {};
}

boost::asio::awaitable<SettleResult> settle_with(DriveState& s, TurnEnd end) {
  // A reply that failed or ran out of time while the database was away
  // fails for that reason, and says so.
  if ((end == TurnEnd::kFailed || end == TurnEnd::kExpired) && bot_rows::database_unreached(s.reply_caller)) {
    if (end == TurnEnd::kExpired) s.reply_notice = std::string(kDatabaseUnreached);
    end = TurnEnd::kFailed;
    s.failure_note = std::string(kDatabaseUnreached);
  } else if (end == TurnEnd::kFailed && s.failure_note.empty()) {
    s.failure_note = std::string(database_failure_note(s.reply_caller));
  }
  const bool failed = end == TurnEnd::kFailed;
  const std::string_view status = turn_end_text(end);
  const std::string closing = failed ? std::string() : reply_body_with_note(s.reply_body, s.reply_notice, status);
  const ReplyFailure failure = failed ? ReplyFailure(s.reply_notice, s.failure_note) : ReplyFailure();
  co_return co_await settle_reply(*s.session, s.turn, s.model, status, closing, s.reply_caller, s.lease_owner, failure,
                                  s.failed_body);
}

boost::asio::awaitable<SettleResult> drive_inner(DriveInputs& in, const std::string& owner) {
  const auto& session = *in.session;
  if (!in.system) {
    if (!in.caller) co_return std::unexpected(std::string(bot_rows::kCouldNotOpen));
    auto opened = co_await audit::audit_system_connection(in.caller->context.service->config, session);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    in.system = std::move(*opened);
  }
  // The drive's clock is read once, here: the deadline and the first lease
  // renewal count from it. Row statements that reach no database wait for
  // it until the deadline.
  const auto clock = in.caller ? in.caller->clock : bot_rows::system_turn_clock();
  const auto now = clock_now(clock);
  const auto deadline = deadline_after(now, in.turn.deadline_secs);
  bot_rows::wait_for_database_until(in.caller, deadline);
  // The claim reads the stop in the same request: a reply stopped before
  // its drive began ends here, under the lease just taken.
  auto claimed = co_await bot_rows::claim_turn_lease_reading_stop(session, *in.system, in.turn.turn, owner, in.caller);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (*claimed) {
    co_return co_await settle_reply(session, in.turn, in.model, turn_end_text(TurnEnd::kStopped), kStoppedNote,
                                    in.caller, owner);
  }
  // An approved call runs first on an open row; otherwise the opening goes
  // with the first model call's checks.
  if (in.pending) {
    auto opened =
        co_await bot_rows::write_reply_text(session, in.turn.turn, in.model, false, "open", std::nullopt, in.caller);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }

  DriveState s;
  s.session = in.session;
  s.system = std::move(*in.system);
  s.clock = clock;
  s.deadline = deadline;
  s.lease_renew_at = now + bot_rows::kLeaseRenewal;
  s.reply_body = in.turn.reply_body;
  s.reply_chars = text::code_point_count(s.reply_body);
  s.stored_bytes = s.reply_body.size();
  s.stored_chars = s.reply_chars;
  s.text_written_at = now;
  s.turn = std::move(in.turn);
  s.messages = in.request.messages;
  s.request = std::move(in.request);
  s.model = std::move(in.model);
  s.stop_signal = in.stop_signal ? std::move(in.stop_signal) : std::make_shared<async::Notifier>();
  s.reply_caller = in.caller;
  s.lease_owner = owner;
  s.park_on_approval = in.park_on_approval;
  s.open_pending = !in.pending;

  if (in.pending) {
    auto approved = co_await approved_call_step(s, std::move(*in.pending));
    in.pending.reset();
    if (!approved) co_return std::unexpected(std::move(approved.error()));
    if (auto* outcome = std::get_if<bot_rows::AskOutcome>(&*approved)) co_return std::move(*outcome);
  }
  while (true) {
    auto step = co_await model_call_step(s);
    if (std::holds_alternative<StepContinue>(step)) continue;
    std::optional<TurnEnd> end;
    if (auto* finished = std::get_if<StepFinished>(&step)) {
      end = finished->end;
    } else {
      auto tools = co_await tool_call_step(s, std::get<std::vector<ModelToolCall>>(std::move(step)));
      if (!tools) co_return std::unexpected(std::move(tools.error()));
      if (auto* outcome = std::get_if<bot_rows::AskOutcome>(&*tools)) co_return std::move(*outcome);
      if (auto* finished = std::get_if<StepFinished>(&*tools)) end = finished->end;
    }
    if (!end) continue;
    auto settled = co_await settle_with(s, *end);
    // A question joined the reply as it was ending: the next model call takes it.
    if (!settled && settled.error().code == ReplyErrc::kFollowupsWaiting) continue;
    co_return settled;
  }
}

}  // namespace

boost::asio::awaitable<SettleResult> drive_reply(DriveInputs inputs) {
  const std::string owner = lease_owner_id();
  const bot_rows::ClaimedTurn turn = inputs.turn;
  const std::string model = inputs.model;
  const bot_rows::ReplyCaller caller = inputs.caller;
  const auto* session = inputs.session;
  const bot_rows::LiveDrive live(owner);
  auto result = co_await drive_inner(inputs, owner);
  if (result || result.error().code == ReplyErrc::kUnconfirmed) co_return result;
  warn_drive_failure(result.error().text, turn.turn);
  const std::string_view note = database_failure_note(caller);
  co_return co_await settle_reply(*session, turn, model, turn_end_text(TurnEnd::kFailed), "", caller, owner,
                                  ReplyFailure(result.error().text, note));
}

}  // namespace kavro::bot_turn
