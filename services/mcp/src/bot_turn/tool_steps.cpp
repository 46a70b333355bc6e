/*
 * Carries a model's tool calls from request to result: they run under the turn's lease and
 * deadline, wait for a person's decision where one is needed, and their output joins the drive's
 * messages. tool_call_step works through a round of calls and hands one that needs approval to
 * approval_step, which parks the turn or waits, checks again and runs the call. approved_call_step
 * runs a single call that already has its approval. The steps share DriveState and check the
 * budget and a requested stop before a tool runs. tool_call_step reports an early end as
 * StepFinished with its notice in the state, while approved_call_step settles such an end itself.
 */
#include "bot_turn/tool_steps.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/timer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_turn/settlement.hpp"
#include "dispatch/agent_in_process.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {
namespace {

json::Value step_text(std::string_view t) { return json::Value::string(std::string(t)); }

// Keeps the members in the order given. Code that compares or stores the text relies on the sorted
// writers instead, so the order here carries no meaning.
json::Value step_object(std::vector<std::pair<std::string_view, json::Value>> members) {
  std::vector<json::Member> out;
  out.reserve(members.size());
  for (auto& [name, value] : members) out.push_back({std::string(name), std::move(value), {}});
  return json::Value::object(std::move(out));
}

// The tool_use_id must be the id of the model's own tool use, since that is what ties the result
// to its request in the conversation.
json::Value result_block(std::string_view tool_use_id, std::string_view text) {
  return step_object(
      {{"type", step_text("tool_result")}, {"tool_use_id", step_text(tool_use_id)}, {"content", step_text(text)}});
}

json::Value one_block_message(std::string_view role, json::Value block) {
  std::vector<json::Value> blocks;
  blocks.push_back(std::move(block));
  return step_object({{"role", step_text(role)}, {"content", json::Value::array(std::move(blocks))}});
}

// The state's own clock wins when one is set, so deadline checks and lease renewal times in these
// steps follow the same time source.
async::Clock::time_point step_now(const DriveState& s) { return s.clock.now ? s.clock.now() : async::Clock::now(); }

// A negative cap becomes 0 before the cast, which would otherwise turn it into a huge unsigned
// number. cap_tool_result_text later treats 0 as 1.
std::size_t result_cap(const DriveState& s) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(s.turn.tool_result_char_cap, 0, bot_rows::kMaxCharCap));
}

// Charges one token for four code points, rounded up: 0 cost 0, 1 to 4 cost 1, and 9 cost (9 + 3)
// / 4 = 3.
std::int64_t token_charge(std::string_view text) {
  return static_cast<std::int64_t>((text::code_point_count(text) + 3) / 4);
}

nlohmann::json as_nlohmann(const json::Value& value) { return json::to_nlohmann(value); }

// A value that cannot be converted becomes a default json::Value rather than an error, so the
// caller gets no sign of the failure.
json::Value as_value(const nlohmann::json& value) {
  auto read = json::from_nlohmann(value);
  return read ? std::move(*read) : json::Value();
}

// Strict on purpose of type: a missing member, the text "true" or the number 1 all count as false.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// Accepts a null object, so the result of answer_object can be passed straight in and an answer
// that is no object reads as "not true".
bool member_is_true(const json::Value* object, std::string_view name) {
  return object != nullptr && is_true(object->find(name));
}

// Equal as JSON values, member order aside; numbers compare by their text.
bool same_json(const json::Value& a, const json::Value& b) { return json::write_sorted(a) == json::write_sorted(b); }

// Writes nothing to the database. The end goes back to the step's caller with the notice left in
// the state, unlike settle_step, which closes the turn at once.
StepFinished finish_step(DriveState& s, std::string notice, TurnEnd end) {
  s.reply_notice = std::move(notice);
  return StepFinished{end};
}

// A tool asked for while the turn's tools are off (its budget spent or the
// bot's tools turned off since): the reply says so, not just that it failed.
StepFinished finish_tools_disabled(DriveState& s) {
  // Set before the end is handed back, because the reader's text for a failed turn is chosen from
  // failed_body and not from the notice.
  s.failed_body = FailedBody::kToolsDisabled;
  return finish_step(s, std::string(kToolsDisabled), TurnEnd::kFailed);
}

// The dispatcher's run of one tool use, as the reply's caller in the reply's module.
boost::asio::awaitable<dispatch::BotToolOutcome> dispatch_tool(const DriveState& s, const ModelToolCall& call) {
  // Without a caller the refusal is returned as a finished tool's text, so in tool_call_step it
  // becomes an ordinary tool result and the reply goes on.
  if (!s.reply_caller) co_return dispatch::BotToolDone{std::string(request::kNotReadmitted)};
  dispatch::BotToolRequest request;
  request.name = call.name;
  request.input = as_nlohmann(call.input);
  request.module = s.session->ns;
  request.context = tool_kit::clone_service_context(s.reply_caller->context);
  request.turn = s.turn.turn;
  request.heartbeat = s.turn.heartbeat;
  request.bot = s.turn.name;
  auto running = dispatch::run_bot_tool_call(std::move(request));
  co_return co_await std::move(running);
}

// An approved call's run: the output or the failure text, alike.
boost::asio::awaitable<std::string> run_approved(const DriveState& s, std::string module, std::string tool,
                                                 const json::Value& args, bool native) {
  // As in dispatch_tool, the refusal comes back as output text. The args are borrowed until the
  // run ends, so the caller's copy must outlive the awaitable; module and tool are owned.
  if (!s.reply_caller) co_return std::string(request::kNotReadmitted);
  dispatch::PendingToolCall call{std::move(module), std::move(tool), as_nlohmann(args), native};
  // Run within the reply, as a call the model made runs: a nested ask keeps
  // its parent and the depth it counts from.
  auto context = tool_kit::clone_service_context(s.reply_caller->context);
  context.calling_turn = s.turn.turn;
  auto running = dispatch::run_bot_query_tool(std::move(call), std::move(context));
  auto ran = co_await std::move(running);
  co_return ran ? std::move(*ran) : std::move(ran.error());
}

// For a failed end the body doubles as the cause that is logged and stored, while the reader gets
// failed_body's text instead. Other ends pass an empty cause. The body is only borrowed: callers
// pass temporaries, which last until their co_await expression ends, so the awaitable must not be
// kept for later.
boost::asio::awaitable<SettleResult> settle_step(DriveState& s, TurnEnd end, std::string_view body) {
  const std::string_view failure = end == TurnEnd::kFailed ? body : std::string_view();
  co_return co_await settle_reply(*s.session, s.turn, s.model, turn_end_text(end), body, s.reply_caller, s.lease_owner,
                                  failure, s.failed_body);
}

// The settling counterpart of finish_tools_disabled, for places that must return an outcome rather
// than a StepFinished.
boost::asio::awaitable<SettleResult> settle_tools_disabled(DriveState& s) {
  s.failed_body = FailedBody::kToolsDisabled;
  co_return co_await settle_step(s, TurnEnd::kFailed, kToolsDisabled);
}

// The default means stopped, so WaitEnd{} is the answer for a stop or a closed channel. `always`
// has a meaning only when both other flags are false.
struct WaitEnd {
  bool stopped = true;
  bool always = false;
  bool out_of_time = false;
};

WaitEnd timed_out_wait() {
  WaitEnd out;
  out.stopped = false;
  out.out_of_time = true;
  return out;
}

// Turns the receive into a void awaitable so it can stand in one list with the other waits. `out`
// stays empty when the channel closes without a value, and must outlive the wait.
boost::asio::awaitable<void> receive_into(bot_rows::ApprovalReceiver& rx, std::optional<bool>& out) {
  out = co_await rx.receive();
}

// The decision, or a stop: the turn's stop signal, or the channel closed
// without a value; or the reply's deadline, so a wait nobody answers does
// not hold its session for good. A stop ready together with the decision
// wins.
boost::asio::awaitable<WaitEnd> wait_for_decision(DriveState& s, bot_rows::ApprovalReceiver& rx) {
  auto stop = s.stop_signal->prepare();
  // A stop that is already raised ends the wait before the other waits are set up.
  if (stop.woken()) co_return WaitEnd{};
  std::optional<bool> decision;
  std::vector<boost::asio::awaitable<void>> waits;
  waits.push_back(stop.wait());
  waits.push_back(receive_into(rx, decision));
  waits.push_back(sleep_until_deadline(s));
  // The index follows the order of the pushes above: 0 is the stop, 1 the decision, 2 the
  // deadline. Reordering them breaks the test for 2 below.
  const auto first = co_await async::select(std::move(waits));
  if (stop.woken()) co_return WaitEnd{};
  // A decision that came in together with the deadline still counts; the wait has run out of time
  // only when there is none.
  if (first == 2 && !decision) co_return timed_out_wait();
  if (!decision) co_return WaitEnd{};
  // The received bool is not yes or no: true means allow this tool always, false means allow this
  // one call. Both lead on to the run.
  co_return WaitEnd{false, *decision};
}

json::Value publication_args(const DriveState& s, std::string_view tool_use_id, std::string_view module,
                             std::string_view tool, const json::Value& args, bool native) {
  return step_object({{"turn", step_text(s.turn.turn)},
                      {"tool", step_text(tool)},
                      {"module", step_text(module)},
                      {"args", args},
                      {"tool_use_id", step_text(tool_use_id)},
                      {"native", json::Value::boolean(native)}});
}

// Rebuilds the pending call as the turn should hold it. `native` is left out for the settlement
// guard, which compares the tool, module, args and tool_use_id, and is set for the comparison with
// a resumed native call, where a missing member would make same_json fail.
json::Value stored_pending(std::string_view tool_use_id, std::string_view module, std::string_view tool,
                           const json::Value& args, std::optional<bool> native) {
  std::vector<std::pair<std::string_view, json::Value>> members{{"tool", step_text(tool)},
                                                                {"module", step_text(module)},
                                                                {"args", args},
                                                                {"tool_use_id", step_text(tool_use_id)}};
  if (native) members.emplace_back("native", json::Value::boolean(*native));
  return step_object(std::move(members));
}

// The model-facing form of an approved call: the tool the model would have
// named and the input it would have given.
std::pair<std::string, json::Value> model_facing(const PendingToolCall& call) {
  // A native call is shown to the model as "query" with its module and SQL, any other as
  // "use_tool" with the tool's name inside the input. Args without an "sql" member give a default
  // value there. The parts are copied, so the call stays whole for its run.
  if (call.native) {
    const auto* sql = call.args.is_object() ? call.args.find("sql") : nullptr;
    return {"query", step_object({{"module", step_text(call.module)}, {"sql", sql ? *sql : json::Value()}})};
  }
  return {"use_tool",
          step_object({{"tool", step_text(call.tool)}, {"module", step_text(call.module)}, {"args", call.args}})};
}

json::Value resume_args(const std::string& turn) {
  return step_object({{"turn", step_text(turn)},
                      {"tools_disabled", step_text(kToolsDisabled)},
                      {"native_query_support", json::Value::boolean(true)}});
}

json::Value always_args(std::string_view module, std::string_view tool, bool native) {
  return step_object(
      {{"module", step_text(module)}, {"tool", step_text(tool)}, {"native", json::Value::boolean(native)}});
}

// The id must match the one in the result_block that follows, or the result would answer no tool
// use.
json::Value tool_use_message(const PendingToolCall& call, std::string_view name, json::Value input) {
  return one_block_message("assistant", step_object({{"type", step_text("tool_use")},
                                                     {"id", step_text(call.tool_use_id)},
                                                     {"name", step_text(name)},
                                                     {"input", std::move(input)}}));
}

// Holds the results of a whole round in one message, in the order of the blocks.
json::Value user_message(std::vector<json::Value> blocks) {
  return step_object({{"role", step_text("user")}, {"content", json::Value::array(std::move(blocks))}});
}

// Only describes the wait from the state and the call; the waiting status must already have been
// published.
bot_rows::AskOutcome parked_outcome(const DriveState& s, const std::string& tool, const std::string& module) {
  return bot_rows::WaitingApprovalOutcome{.turn = s.turn.turn,
                                          .status = "waiting-approval",
                                          .pending_tool = tool,
                                          .pending_module = module,
                                          .parent = s.turn.parent,
                                          .depth = s.turn.depth,
                                          .wait_deadline = s.turn.wait_deadline};
}

}  // namespace

// Joined once, on first use, and kept for the life of the program, so the returned reference stays
// valid.
const std::string& resume_script() {
  static const std::string script = [] {
    std::string s(kResumeScriptHead);
    // The guard must not be empty and must end in a line feed: the pop_back below removes its last
    // character whatever that is.
    s += kResumeGuard;
    // The guard's last line ends in a line feed; the tail starts with the
    // one that separates it from the resume call.
    s.pop_back();
    s += kResumeScriptTail;
    return s;
  }();
  return script;
}

// Trims before it counts, so outer white space uses up none of the cap: "  abcdef " with a cap of
// 4 gives "abcd". Blank text becomes kEmptyToolResult, itself uncut, and a cap of 0 counts as 1.
// The cut falls between code points, so it never splits a UTF-8 sequence.
std::string cap_tool_result_text(std::string_view text, std::size_t cap) {
  const auto trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::string(kEmptyToolResult);
  const std::size_t n = cap == 0 ? 1 : std::min<std::size_t>(cap, bot_rows::kMaxCharCap);
  return std::string(text::first_code_points(trimmed, n));
}

// The cap covers the name and the input together, so a long input is cut and the stored text may
// no longer be complete JSON.
std::string tool_call_body(std::string_view name, const json::Value& input, std::size_t cap) {
  std::string text(name);
  text += '\n';
  text += json::write_pretty_sorted(input);
  return cap_tool_result_text(text, cap);
}

// Written as compact JSON with sorted keys, so equal calls give equal markers. A cap shorter than
// the marker leaves it as broken JSON.
std::string approval_marker(std::string_view module, std::string_view tool, const json::Value& args, std::size_t cap) {
  const auto marker = step_object({{"args", args},
                                   {"module", step_text(module)},
                                   {"needs_approval", json::Value::boolean(true)},
                                   {"tool", step_text(tool)}});
  return cap_tool_result_text(json::write_sorted(marker), cap);
}

boost::asio::awaitable<std::expected<json::Value, std::string>> resume_approval(const request::RequestSession& session,
                                                                                const std::string& turn,
                                                                                const bot_rows::ReplyCaller& caller) {
  co_return co_await call_bot_row_function(session, resume_script(), resume_args(turn), caller);
}

// Both kinds send the same arguments but different scripts. A native call also needs an answer
// with `native` true; without it the result is kNativeAlwaysUnsupported, even though the statement
// itself succeeded.
boost::asio::awaitable<std::expected<void, std::string>> record_always_allow(const request::RequestSession& session,
                                                                             std::string_view module,
                                                                             std::string_view tool, bool native,
                                                                             const bot_rows::ReplyCaller& caller) {
  auto answer = co_await call_bot_row_function(session, native ? kReceiptCheckScript : kAlwaysAllowSql,
                                               always_args(module, tool, native), caller);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (native && !member_is_true(bot_rows::answer_object(*answer), "native")) {
    co_return std::unexpected(std::string(kNativeAlwaysUnsupported));
  }
  co_return std::expected<void, std::string>{};
}

// Runs the calls one after another and gathers their results locally. The messages change only
// once the whole round has results, so a return from inside the loop leaves no half-answered round
// behind. The assistant message with the tool uses is not added here.
boost::asio::awaitable<ToolStepResult> tool_call_step(DriveState& s, std::vector<ModelToolCall> calls) {
  const auto cap = result_cap(s);
  std::vector<json::Value> blocks;
  for (auto& call : calls) {
    // Asked again before each call, so a stop made during one tool keeps the next from starting.
    if (co_await reply_stop_requested(*s.session, s.turn.turn, s.reply_caller)) {
      co_return finish_step(s, std::string(kStoppedNote), TurnEnd::kStopped);
    }
    if (step_now(s) >= s.deadline) co_return finish_step(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
    auto open = co_await bot_rows::tool_budget_open(*s.session, s.turn, s.reply_caller);
    if (!open) co_return std::unexpected(std::move(open.error()));
    if (!*open) co_return finish_tools_disabled(s);
    // Counts one call and no tokens before the run, so a call that then fails or needs approval
    // has been counted too. The tokens follow once the result's length is known.
    auto counted = co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 1, 0, s.reply_caller);
    if (!counted) co_return finish_step(s, std::move(counted.error()), TurnEnd::kFailed);
    if (counted->expired()) co_return finish_step(s, limit_notice_text(counted->reason), TurnEnd::kExpired);
    // A lost call row costs the record, not the call.
    (void)co_await bot_rows::record_tool_row(*s.session, bot_rows::kToolCallSql, s.turn.turn, call.name,
                                             tool_call_body(call.name, call.input, cap), s.reply_caller,
                                             next_row_key(s));

    // before_deadline leaves the result empty when time runs out, which ends the reply as expired
    // below. The run borrows `call`, which lives in this coroutine's `calls`.
    auto running = co_await bot_rows::run_with_turn_lease(*s.session, s.system, s.turn.turn, s.lease_owner,
                                                          before_deadline(s, dispatch_tool(s, call)), s.reply_caller);
    // The lease was looked after during the run, so the next renewal is counted from the run's
    // end.
    s.lease_renew_at = step_now(s) + bot_rows::kLeaseRenewal;
    if (!running) co_return finish_step(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
    auto& ran = *running;
    if (auto* done = std::get_if<dispatch::BotToolDone>(&ran)) {
      // Capped first, so the charge and the row cover what the model will read, not the tool's
      // full output: a result cut to 9 code points is charged 3 tokens.
      auto text = cap_tool_result_text(done->text, cap);
      // The charge and the row are kept for the record; neither stops this tool use.
      (void)co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 0, token_charge(text), s.reply_caller);
      (void)co_await bot_rows::record_tool_row(*s.session, bot_rows::kToolResultSql, s.turn.turn, call.name, text,
                                               s.reply_caller, next_row_key(s));
      blocks.push_back(result_block(call.id, text));
      continue;
    }
    // What is not done is waiting for approval. The id and name are passed as copies because the
    // result block still needs the id.
    auto& pending = std::get<dispatch::PendingToolCall>(ran);
    auto approved = co_await approval_step(s, call.id, call.name, std::move(pending.module), std::move(pending.tool),
                                           as_value(pending.args), pending.native);
    if (!approved) co_return std::unexpected(std::move(approved.error()));
    // approval_step has already recorded the result row, so the text is only placed in the round
    // here, at the call's own position.
    if (auto* resolved = std::get_if<ApprovalResolved>(&*approved)) {
      blocks.push_back(result_block(call.id, resolved->text));
      continue;
    }
    if (auto* finished = std::get_if<StepFinished>(&*approved)) co_return std::move(*finished);
    // The turn is already settled or parked, so its outcome goes up unchanged and no further call
    // runs.
    co_return std::get<bot_rows::AskOutcome>(std::move(*approved));
  }
  s.messages.push_back(user_message(std::move(blocks)));
  co_return StepContinue{};
}

// Takes a call from request to approved output. The order matters: the waiter is registered, the
// waiting status published, the decision awaited, the turn resumed, and then the limits are
// checked again before the tool runs. A parked turn leaves after publishing, with nothing run.
boost::asio::awaitable<ApprovalStepResult> approval_step(DriveState& s, std::string tool_use_id, std::string name,
                                                         std::string module, std::string tool, json::Value args,
                                                         bool native) {
  const auto cap = result_cap(s);
  (void)co_await bot_rows::record_tool_row(*s.session, bot_rows::kToolResultSql, s.turn.turn, name,
                                           approval_marker(module, tool, args, cap), s.reply_caller, next_row_key(s));
  // Registered before the turn shows as waiting, so a decision made as soon
  // as it does finds the waiter.
  std::optional<bot_rows::ApprovalReceiver> rx;
  // Engaged only when this drive waits itself; the parked path returns before the receiver is
  // used.
  if (!s.park_on_approval) rx.emplace(bot_rows::register_approval_waiter(s.turn.turn));
  auto published = co_await call_bot_row_function(*s.session, kWaitingApprovalSql,
                                                  publication_args(s, tool_use_id, module, tool, args, native),
                                                  s.reply_caller, bot_rows::Resend::kAfterLoss);
  if (!published) co_return std::unexpected(std::move(published.error()));
  // Without confirmation that the native call was stored as one, the turn is settled as failed.
  // Passing the pending call lets the settlement guard close a turn that is waiting for approval,
  // which it otherwise refuses unless a stop is set. It carries no `native`, and the guard refuses
  // a row whose pending_native is true. The empty body is unused, as a failed turn takes its text
  // from failed_body.
  if (native && !member_is_true(bot_rows::answer_object(*published), "native")) {
    auto settled =
        co_await settle_turn(stored_pending(tool_use_id, module, tool, args, std::nullopt), *s.session, s.turn, s.model,
                             turn_end_text(TurnEnd::kFailed), "", s.reply_caller, s.lease_owner);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  if (s.park_on_approval) co_return parked_outcome(s, tool, module);

  const auto decided = co_await wait_for_decision(s, *rx);
  // This wait's own entry only: a newer drive of the turn may wait by now.
  bot_rows::cancel_approval_waiter(*rx);
  rx.reset();
  if (decided.stopped) co_return finish_step(s, std::string(kStoppedNote), TurnEnd::kStopped);
  if (decided.out_of_time) {
    // The turn shows waiting: it is closed as a parked one, then settled.
    bot_rows::wait_for_database_to_settle(s.reply_caller);
    auto closed = co_await bot_rows::write_reply_text(
        *s.session, s.turn.turn, s.model, true, turn_end_text(TurnEnd::kExpired),
        reply_body_with_note(s.reply_body, kTimeLimitNotice, turn_end_text(TurnEnd::kExpired)), s.reply_caller);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return finish_step(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
  }

  auto resumed = co_await resume_approval(*s.session, s.turn.turn, s.reply_caller);
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  const auto* answer = bot_rows::answer_object(*resumed);
  // Resuming found the tools switched off, so the turn is settled here and the approved call does
  // not run.
  if (member_is_true(answer, "tools_disabled")) {
    auto settled = co_await settle_tools_disabled(s);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  if (answer != nullptr) {
    // A stop can also show up in the resumed turn's status, after the wait itself had ended with a
    // decision.
    if (const auto status = bot_rows::json_text_member(*answer, "status");
        status && *status == turn_end_text(TurnEnd::kStopped)) {
      co_return finish_step(s, std::string(kStoppedNote), TurnEnd::kStopped);
    }
  }
  if (native) {
    const auto* stored = answer == nullptr ? nullptr : answer->find("pending");
    // The query must be the one that was shown for approval, so a missing or different pending
    // call fails the reply instead of running. Member order does not matter, but numbers compare
    // by text: 1 and 1.0 differ.
    if (stored == nullptr || !same_json(*stored, stored_pending(tool_use_id, module, tool, args, true))) {
      co_return finish_step(s, std::string(kPendingQueryChanged), TurnEnd::kFailed);
    }
  }
  // A person may take long to decide, so the budget, limits and stop that tool_call_step checked
  // before the wait are checked once more.
  auto open = co_await bot_rows::tool_budget_open(*s.session, s.turn, s.reply_caller);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (!*open) co_return finish_tools_disabled(s);
  // Adds 0 calls and 0 tokens: it only asks whether a limit has been reached, since tool_call_step
  // has already counted this call.
  auto probe = co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 0, 0, s.reply_caller);
  if (!probe) co_return finish_step(s, std::move(probe.error()), TurnEnd::kFailed);
  if (probe->expired()) co_return finish_step(s, limit_notice_text(probe->reason), TurnEnd::kExpired);
  if (co_await reply_stop_requested(*s.session, s.turn.turn, s.reply_caller)) {
    co_return finish_step(s, std::string(kStoppedNote), TurnEnd::kStopped);
  }
  // Recorded before the run: if the permission cannot be stored, the reply fails and the tool is
  // not run.
  if (decided.always) {
    auto recorded = co_await record_always_allow(*s.session, module, tool, native, s.reply_caller);
    if (!recorded) co_return finish_step(s, std::move(recorded.error()), TurnEnd::kFailed);
  }
  // The parked turn let its lease go; the run's own lease task renews it.
  (void)co_await bot_rows::claim_turn_lease(*s.session, s.system, s.turn.turn, s.lease_owner, s.reply_caller);
  auto output = co_await bot_rows::run_with_turn_lease(*s.session, s.system, s.turn.turn, s.lease_owner,
                                                       before_deadline(s, run_approved(s, module, tool, args, native)),
                                                       s.reply_caller);
  s.lease_renew_at = step_now(s) + bot_rows::kLeaseRenewal;
  if (!output) co_return finish_step(s, std::string(kTimeLimitNotice), TurnEnd::kExpired);
  // Output and failure text are treated alike here, so a tool that failed still resolves the
  // approval and the model reads why.
  auto text = cap_tool_result_text(*output, cap);
  (void)co_await bot_rows::record_tool_row(*s.session, bot_rows::kToolResultSql, s.turn.turn, name, text,
                                           s.reply_caller, next_row_key(s));
  co_return ApprovalResolved{std::move(text)};
}

// Runs one approved call outside a round. Early ends are settled here and return an outcome. A
// failed result row or token charge is returned as an error, where tool_call_step would carry on.
boost::asio::awaitable<ApprovedStepResult> approved_call_step(DriveState& s, PendingToolCall call) {
  auto open = co_await bot_rows::tool_budget_open(*s.session, s.turn, s.reply_caller);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (!*open) {
    auto settled = co_await settle_tools_disabled(s);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  // A probe that adds nothing; it stops the call from running when a limit has already been
  // reached.
  auto probe = co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 0, 0, s.reply_caller);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  if (probe->expired()) {
    auto settled = co_await settle_step(s, TurnEnd::kExpired, limit_notice_text(probe->reason));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  if (co_await reply_stop_requested(*s.session, s.turn.turn, s.reply_caller)) {
    auto settled = co_await settle_step(
        s, TurnEnd::kStopped, reply_body_with_note(s.reply_body, kStoppedNote, turn_end_text(TurnEnd::kStopped)));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  // Taken before the run but used only after it, when the exchange is added to the messages.
  auto [facing_name, facing_input] = model_facing(call);
  auto output = co_await bot_rows::run_with_turn_lease(
      *s.session, s.system, s.turn.turn, s.lease_owner,
      before_deadline(s, run_approved(s, call.module, call.tool, call.args, call.native)), s.reply_caller);
  if (!output) {
    auto settled = co_await settle_step(s, TurnEnd::kExpired, limit_notice_text(std::string("deadline")));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  auto text = cap_tool_result_text(*output, result_cap(s));
  // The row is stored under the tool's own name, while the message below uses the model-facing
  // one.
  auto recorded = co_await bot_rows::record_tool_row(*s.session, bot_rows::kToolResultSql, s.turn.turn, call.tool, text,
                                                     s.reply_caller, next_row_key(s));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto charged = co_await bot_rows::bump_turn_budget(*s.session, s.turn.turn, 0, token_charge(text), s.reply_caller);
  if (!charged) co_return std::unexpected(std::move(charged.error()));
  // The output is in the record by now, but the model does not get it: this charge used up a
  // limit, so the turn ends before the messages change.
  if (charged->expired()) {
    auto settled = co_await settle_step(s, TurnEnd::kExpired, limit_notice_text(charged->reason));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    co_return std::move(*settled);
  }
  // Adds the tool use and its result as a pair with the same id, and only after both the row and
  // the charge succeeded, so an early return leaves no unanswered tool use in the conversation.
  s.messages.push_back(tool_use_message(call, facing_name, std::move(facing_input)));
  s.messages.push_back(one_block_message("user", result_block(call.tool_use_id, text)));
  co_return StepContinue{};
}

}  // namespace kavro::bot_turn
