#pragma once
// Driving one bot reply to its end: the lease claimed, the reply opened,
// model calls alternating with tool steps until a step finishes, then one
// settlement. Every step borrows the reply's DriveState; every failure ends
// in an outcome or one error text, never an exception.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/model_call/model_request.hpp"
#include "ai/model_call/model_stream.hpp"
#include "async/timer.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/settlement.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_turn {

inline constexpr std::string_view kDriveTarget = "kavro_mcp::bot_turn::drive";
inline constexpr std::string_view kStoppedNote = "Stopped.";
inline constexpr std::string_view kNoModelText = "The model returned no text.";
inline constexpr std::string_view kStreamEndedEarly = "The provider reply ended early.";
inline constexpr std::string_view kFollowupsUnreadable = "Could not take follow-ups.";
inline constexpr std::string_view kDatabaseUnreached =
    "The database could not be reached before this reply's time ran out.";
inline constexpr std::string_view kTimeLimitNotice =
    "This reply ran out of time \xE2\x80\x94 an admin can raise Time limit under Settings \xE2\x86\x92 Bots.";
inline constexpr std::string_view kLengthNotice =
    "This reply hit the reply length limit \xE2\x80\x94 an admin can raise Reply length under Settings \xE2\x86\x92 "
    "Bots.";
inline constexpr std::string_view kTakeFollowupsSql = "RETURN fn::bot_take_followups($args);";

// Texts reach the reply row at once, then only after more than this many
// new characters: a row write per token would cost more than the reply.
inline constexpr std::size_t kWriteAfterChars = 23;
// The first write shows that the reply has begun, so it carries at most
// this much of it: the closing write carries the whole body, and an answer
// that had all but arrived when the first write fell due is not sent twice.
// The rest follows at the pace below.
inline constexpr std::size_t kFirstWriteChars = 4096;
// A write sends only the text added since the last one, so what a reply
// sends grows with its length. Each write still costs a request and the
// database rewrites the stored row, so writes are at least kMinTextWriteGap
// apart and those of a long body are spaced by its size at this rate; a
// reader still sees new text within kMaxTextWriteGap.
inline constexpr std::size_t kTextWriteBytesPerSec = 256 * 1024;
inline constexpr std::chrono::milliseconds kMinTextWriteGap{250};
inline constexpr std::chrono::milliseconds kMaxTextWriteGap{1000};

using ModelToolCall = ai::model_call::ModelStreamEvent::ToolCall;

// What one reply's steps share; made by drive_reply once the reply is open.
struct DriveState {
  const request::RequestSession* session = nullptr;  // the turn's; outlives the drive
  db::DbClient system;                               // the module's own connection: the lease's
  bot_rows::ClaimedTurn turn;
  ai::model_call::ModelRequest request;  // every model call starts from it; never changed
  std::string model;
  bot_rows::StopHandle stop_signal;
  bot_rows::ReplyCaller reply_caller;
  bot_rows::TurnClock clock;
  std::string lease_owner;
  std::vector<json::Value> messages;
  std::string reply_body;
  std::size_t reply_chars = 0;   // code points of reply_body
  std::size_t stored_bytes = 0;  // the start of reply_body the reply row holds
  std::size_t stored_chars = 0;  // its code points
  std::string reply_notice;
  FailedBody failed_body = FailedBody::kReplyFailed;  // what the reply shows if it ends failed
  std::string failure_note;                           // a failed reply's cause in the service's words
  async::Clock::time_point deadline;
  async::Clock::time_point lease_renew_at;
  async::Clock::time_point text_written_at;  // the last write of the reply text
  std::uint64_t tool_steps = 0;
  std::uint64_t takes = 0;      // takes of the follow-ups so far, each named by next_take
  std::uint64_t tool_rows = 0;  // tool rows so far, each keyed by next_row_key
  bool park_on_approval = false;
  bool open_pending = false;  // the reply row's opening write, sent with the first checks
};

// A call the asker approved, as the turn stored it.
struct PendingToolCall {
  std::string tool_use_id;
  std::string module;
  std::string tool;  // "query" for a native query
  json::Value args = json::Value::object({});
  bool native = false;
};

// The drive's inputs. `session` is borrowed for the whole drive.
struct DriveInputs {
  const request::RequestSession* session = nullptr;
  // The module's own connection, which holds the turn's lease; opened from
  // the caller's configuration when not given.
  std::optional<db::DbClient> system;
  bot_rows::ClaimedTurn turn;
  ai::model_call::ModelRequest request;  // the reply context's, with the first message list
  std::string model;                     // the reply context's model name
  bot_rows::ReplyCaller caller;          // made from the asking caller's context
  bot_rows::StopHandle stop_signal;      // registered by the caller before the drive
  bool park_on_approval = true;
  std::optional<PendingToolCall> pending;  // run before the first model call
};

struct StepContinue {};
struct StepFinished {
  TurnEnd end;
};
using ModelStepResult = std::variant<StepContinue, StepFinished, std::vector<ModelToolCall>>;
// A tool step goes on, finishes, ends the reply with an outcome (parked for
// approval), or fails with a text.
using ToolStepResult = std::expected<std::variant<StepContinue, StepFinished, bot_rows::AskOutcome>, ReplyError>;

// Sleeps until the reply's deadline on the reply's clock.
[[nodiscard]] boost::asio::awaitable<void> sleep_until_deadline(const DriveState& state);

namespace detail {
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

// `work`'s value, or nothing when the reply's deadline came first: one
// step never outlives the reply's time limit. The work is cancelled and
// ended before this returns.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::optional<T>> before_deadline(const DriveState& state,
                                                                       boost::asio::awaitable<T> work) {
  std::optional<T> out;
  if (state.deadline == async::Clock::time_point::max()) {
    out.emplace(co_await std::move(work));
    co_return out;
  }
  std::vector<boost::asio::awaitable<void>> waits;
  waits.push_back(detail::store_into(std::move(work), out));
  waits.push_back(sleep_until_deadline(state));
  (void)co_await async::select(std::move(waits));
  co_return out;
}

// The seconds left before the reply's deadline, at least 1, at most `cap`.
[[nodiscard]] std::uint64_t seconds_left(const DriveState& state, std::uint64_t cap);

// "mcp-<pid>-<ns since the epoch>", made once per drive.
[[nodiscard]] std::string lease_owner_id();

// The closing text: the text with the note emphasised after a blank line,
// either alone, or "The model returned no text." (done) / "The reply
// failed." when both are empty.
[[nodiscard]] std::string reply_body_with_note(std::string_view text, std::string_view note, std::string_view status);

// The notice of the limit `reason` names.
[[nodiscard]] std::string limit_notice_text(const std::optional<std::string>& reason);

// The name of the drive's next take of the follow-ups, and the key of its
// next tool row: unique within the turn, since the lease owner is the
// drive's own. A statement sent again after its answer was lost carries the
// same one, so it takes or stores once.
[[nodiscard]] std::string next_take(DriveState& state);
[[nodiscard]] std::string next_row_key(DriveState& state);

// The follow-ups folded into the running reply, trimmed, blanks left out;
// none while they are held. kFollowupsUnreadable for an answer of another
// shape; a row failure's text. `take` names the take (next_take).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> take_followups(
    const request::RequestSession& session, const std::string& turn, std::string_view take,
    const bot_rows::ReplyCaller& caller);

// The checks before a model call in one request: the budget (then nothing
// else when it is spent), the stop, and the follow-ups when the call goes
// ahead. The statement is kStepChecksScript: it charges nothing (an update
// earlier in the same statement would hide the turn's id from the read that
// takes the follow-ups), and takes them only on a turn whose budget answer
// says open or parked, where taking them cannot refuse; otherwise they are
// taken in a request of their own.
struct StepChecks {
  bot_rows::BudgetOutcome budget;
  bool stop = false;
  std::optional<std::vector<std::string>> followups;  // none: not taken
};
inline constexpr std::string_view kStepChecksScript =
    "RETURN {\n"
    "LET $budget = fn::bot_bump_budget($args);\n"
    "IF $budget.status = 'expired' { RETURN { budget: $budget }; };\n"
    "LET $stop = fn::bot_reply_state($args).stop = true;\n"
    "IF $stop OR $budget.status NOT IN ['open', 'waiting-approval'] { RETURN { budget: $budget, stop: $stop }; };\n"
    "RETURN { budget: $budget, stop: false, followups: fn::bot_take_followups($args) };\n"
    "};\n";
// kFollowupsUnreadable for an answer of another shape; a row failure's text.
[[nodiscard]] boost::asio::awaitable<std::expected<StepChecks, std::string>> run_step_checks(
    const request::RequestSession& session, const std::string& turn, std::string_view take,
    const bot_rows::ReplyCaller& caller);

// The charge of an answer's tokens and the follow-ups after it, in one
// request of statements that stand apart: the follow-ups are taken only
// when the charge left the turn open or parked (where taking them cannot
// refuse), so a charge that failed or expired the turn takes none; in any
// other case they stay for a request of their own.
inline constexpr std::string_view kChargeThenFollowupsScript =
    "LET $budget = fn::bot_bump_budget($args);\n"
    "RETURN $budget;\n"
    "RETURN IF $budget.status IN ['open', 'waiting-approval'] { fn::bot_take_followups($args) } ELSE { NONE };\n";
// The charge's failure text, or its outcome with the follow-ups when they
// were taken (StepChecks::stop is unused).
[[nodiscard]] boost::asio::awaitable<std::expected<StepChecks, std::string>> charge_then_take_followups(
    const request::RequestSession& session, const std::string& turn, std::int64_t tokens, std::string_view take,
    const bot_rows::ReplyCaller& caller);

// The reply row's opening write (fn::bot_reply_text, status open, the text
// as it stands) and then the first checks, in one request: $args.open and
// $args.checks. A failed opening leaves the checks without their $args, so
// they fail before they charge, stop or take anything.
inline constexpr std::string_view kOpenThenChecksHead =
    "LET $opened = fn::bot_reply_text($args.open) OR true;\n"
    "LET $args = IF $opened = NONE { NONE } ELSE { $args.checks };\n";
// The opening's failure text, else run_step_checks's answer.
[[nodiscard]] boost::asio::awaitable<std::expected<StepChecks, std::string>> open_then_run_step_checks(
    const request::RequestSession& session, const std::string& turn, std::string_view model, std::string_view take,
    const bot_rows::ReplyCaller& caller);

// Joins the follow-ups to a trailing user message, else starts one.
void append_followups(std::vector<json::Value>& messages, const std::vector<std::string>& followups);

// One model call: the checks before it (lease, time, budget, stop,
// follow-ups), the stream with the reply text written as it grows and the
// lease renewed every 10 s whatever arrives, then what the answer asks for.
[[nodiscard]] boost::asio::awaitable<ModelStepResult> model_call_step(DriveState& state);

// Runs the tools the model asked for, one after another, each after the
// checks that may end the reply first; a call needing approval goes to the
// approval step. All results go to the model in one user message.
[[nodiscard]] boost::asio::awaitable<ToolStepResult> tool_call_step(DriveState& state,
                                                                    std::vector<ModelToolCall> calls);

// The whole reply: an outcome, or an error (an unconfirmed one unchanged;
// any other is logged and the reply settled "failed").
[[nodiscard]] boost::asio::awaitable<SettleResult> drive_reply(DriveInputs inputs);

}  // namespace kavro::bot_turn
