#pragma once
// The last write of every bot reply: one guarded statement writes the
// closing text and final status, a read confirms the turn is final,
// released and still this reply's. Only a confirmed state gives an outcome;
// after a database failure the caller is readmitted (waiting for a database
// out of reach as the reply's statements do) and the reply settled as
// failed on the fresh session.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/turn_records.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_turn {

inline constexpr std::string_view kSettlementTarget = "kavro_mcp::bot_turn::settlement";
inline constexpr std::string_view kUnconfirmed =
    "Could not confirm the reply's final state. Inspect this turn before retrying.";
inline constexpr std::string_view kReplyFailed = "The reply failed.";
inline constexpr std::string_view kToolsDisabled = "Tools are disabled for this reply; the requested tool was not run.";
// The note of a reply that failed because the database went away with one
// of its statements (its answer lost, the reply's session left uncertain).
inline constexpr std::string_view kDatabaseLost = "The database went away while this reply was being written.";

// Checks the turn and its reply row still belong to this reply (a parked
// call's arguments in the turn's words row), leaves a reply open that a
// question joined before it could end done (answering {followups: true}),
// reopens a parked turn where allowed, and closes it through
// fn::bot_reply_text, keeping earlier text under a closing note.
inline constexpr std::string_view kSettlementGuard =
    "RETURN {\n"
    "        LET $turn = fn::record_from_text($args.turn);\n"
    "        LET $row = SELECT actor, channel, reply, status, stop, lease_owner, reply.body AS body,\n"
    "            pending_tool, pending_native, pending_module, pending_args, pending_tool_use_id, followups\n"
    "            FROM ONLY $turn;\n"
    "        IF $row = NONE OR type::string($row.actor) != $args.actor\n"
    "            OR type::string($row.channel) != $args.channel\n"
    "            OR type::string($row.reply) != $args.reply { RETURN NONE; };\n"
    "        LET $speech = SELECT actor, channel, turn, role FROM ONLY $row.reply;\n"
    "        IF $speech = NONE OR type::string($speech.actor) != $args.actor\n"
    "            OR type::string($speech.channel) != $args.channel\n"
    "            OR type::string($speech.turn) != $args.turn OR $speech.role != 'bot' { RETURN NONE; };\n"
    "        IF $row.status NOT IN ['done', 'failed', 'stopped', 'expired'] {\n"
    "            LET $pending = $args.unsupported_pending ?? NONE;\n"
    "            LET $parked_args = (SELECT VALUE pending_args FROM ONLY type::record('bot_turn_words', "
    "record::id($turn))) ?? $row.pending_args;\n"
    "            IF $pending != NONE AND ($row.status != 'waiting-approval' OR $row.pending_native = true\n"
    "                OR $row.pending_tool != $pending.tool OR $row.pending_module != $pending.module\n"
    "                OR $parked_args != $pending.args OR $row.pending_tool_use_id != $pending.tool_use_id) { "
    "RETURN "
    "NONE; };\n"
    "            IF $row.status != 'open' {\n"
    "                IF $row.status != 'waiting-approval' { RETURN NONE; };\n"
    "                IF $row.stop != true AND $pending = NONE { RETURN NONE; };\n"
    "            };\n"
    "            IF $row.lease_owner != NONE AND $row.lease_owner != $args.lease_owner { RETURN NONE; };\n"
    "            IF $args.status = 'done' AND $pending = NONE AND array::len(array::concat($row.followups ?? [],\n"
    "                (SELECT VALUE followups FROM ONLY type::record('bot_turn_words', record::id($turn))) ?? [])) > 0 "
    "{\n"
    "                RETURN { followups: true };\n"
    "            };\n"
    "            -- Only the exact unsupported pending payload passed the guard above.\n"
    "            -- Its speech row is writable while open; reopen and close atomically.\n"
    "            IF $row.status = 'waiting-approval' AND $row.stop != true {\n"
    "                UPDATE ONLY $turn SET status = 'open';\n"
    "            };\n"
    "            LET $closing = IF ($args.status = 'failed' OR ($args.status = 'stopped' AND $args.body = "
    "'Stopped.'))\n"
    "                AND $row.body != NONE AND string::len(string::trim($row.body)) > 0\n"
    "                AND $row.body != '\xE2\x80\xA6' {\n"
    "                LET $note = '\\n\\n_' + $args.body + '_';\n"
    "                LET $kept = IF string::ends_with($row.body, $note)\n"
    "                    OR string::len($row.body) + string::len($note) > $args.reply_char_cap {\n"
    "                    $row.body\n"
    "                } ELSE { $row.body + $note };\n"
    "                object::extend($args, { body: $kept })\n"
    "            } ELSE { $args };\n"
    "            fn::bot_reply_text($closing);\n"
    "        };\n"
    "        RETURN true;\n"
    "    };";

// Sent unchanged (351 bytes).
inline constexpr std::string_view kFinalStateRead =
    "SELECT actor, channel, reply, status,\n"
    "        lease_owner, lease_until, pending_tool, pending_native, pending_module,\n"
    "        pending_args, pending_tool_use_id, reply.body AS body,\n"
    "        reply.actor AS reply_actor, reply.channel AS reply_channel,\n"
    "        reply.turn AS reply_turn, reply.role AS reply_role\n"
    "        FROM ONLY fn::record_from_text($args.turn);";

// Why a reply has no outcome. An unconfirmed reply is left as it stands:
// its last write may have landed, so settling it again could overwrite
// the final state a reader already has; a reply that was to end done while
// a question waited for it stays open for the drive to answer it; any other
// failure is settled "failed" by the drive.
enum class ReplyErrc { kFailed, kUnconfirmed, kFollowupsWaiting };

struct ReplyError {
  // A text alone is a failure: the steps pass row and provider errors on
  // as they come. NOLINTNEXTLINE(google-explicit-constructor)
  ReplyError(std::string text) : text(std::move(text)) {}
  ReplyError(ReplyErrc code, std::string text) : code(code), text(std::move(text)) {}

  ReplyErrc code = ReplyErrc::kFailed;
  std::string text;
};

// The error is kUnconfirmed (code kUnconfirmed) when the settlement could
// not be confirmed; the drive's other failures carry their cause.
using SettleResult = std::expected<bot_rows::AskOutcome, ReplyError>;

// The most characters of a failure's cause kept in the log and the turn row.
inline constexpr std::size_t kFailureChars = 2000;
// The note of a refusal in the provider's own words, which only
// administrators read.
inline constexpr std::string_view kProviderRefusedNote = "The AI provider refused the reply.";

// One attempt: confirmed (an outcome), unconfirmed, left open for the
// follow-ups that wait, or failed in the database.
struct Unconfirmed {};
struct FollowupsWaiting {};
struct DatabaseFailure {
  std::string text;
};
using Confirmation = std::variant<bot_rows::AskOutcome, Unconfirmed, FollowupsWaiting, DatabaseFailure>;

// How a reply ends. The texts are the turn row's status values: "done" has
// the model's answer, "stopped" and "expired" end it early without a fault
// (a stop asked for, a time or budget limit reached), "failed" on a fault.
enum class TurnEnd { kDone, kFailed, kStopped, kExpired };

[[nodiscard]] std::string_view turn_end_text(TurnEnd end);

// What a failed reply shows its reader: kReplyFailed, or kToolsDisabled when
// the turn asked for a tool while its tools were off (the reader can turn
// them on). The cause itself goes to the turn's failure column.
enum class FailedBody { kReplyFailed, kToolsDisabled };

[[nodiscard]] std::string_view failed_body_text(FailedBody body);
// The end a status text names, exactly; nothing for any other text ("open").
[[nodiscard]] std::optional<TurnEnd> turn_end_from_text(std::string_view status);

// Two texts of one record id, its key quoted or not.
[[nodiscard]] bool same_record_text(std::string_view a, std::string_view b);

[[nodiscard]] bot_rows::AskOutcome settled_outcome(const bot_rows::ClaimedTurn& turn, std::string_view status,
                                                   std::string_view body);

[[nodiscard]] boost::asio::awaitable<Confirmation> confirm_settlement(const request::RequestSession& session,
                                                                      const bot_rows::ClaimedTurn& turn,
                                                                      json::Value args,
                                                                      const bot_rows::ReplyCaller& caller);

// Why a reply failed: the cause for whoever looks into it (a provider's
// refusal, a stall, a row error), and, where the service words the cause
// itself (the provider out of reach, its answer broken off), that note for
// anyone who sees the reply. Both are borrowed for the settlement.
struct ReplyFailure {
  ReplyFailure() = default;
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> ReplyFailure(const Text& cause)
      : cause(cause) {}  // NOLINT(google-explicit-constructor): a cause alone
  ReplyFailure(std::string_view cause, std::string_view note) : cause(cause), note(note) {}

  std::string_view cause;
  std::string_view note;
};

// The note a person is given for a model call's failure: the service's own
// words, or that the provider refused (its own words are the cause).
[[nodiscard]] std::string failure_note_of(const ai::provider::AiError& error);

// `failure`, for a "failed" turn, is why it failed: the reader sees
// `failed_body`'s text and the note, while the cause, redacted and cut to
// kFailureChars, goes to the log and to the turn's `failure` column for
// administrators. `body` is the closing text of a turn that did not fail; a
// failed turn's body is `failed_body`'s.
[[nodiscard]] boost::asio::awaitable<SettleResult> settle_turn(
    std::optional<json::Value> unsupported_pending, const request::RequestSession& session,
    const bot_rows::ClaimedTurn& turn, std::string_view model, std::string_view status, std::string_view body,
    const bot_rows::ReplyCaller& caller, const std::optional<std::string>& lease_owner, ReplyFailure failure = {},
    FailedBody failed_body = FailedBody::kReplyFailed);

[[nodiscard]] boost::asio::awaitable<SettleResult> settle_reply(
    const request::RequestSession& session, const bot_rows::ClaimedTurn& turn, std::string_view model,
    std::string_view status, std::string_view body, const bot_rows::ReplyCaller& caller,
    const std::optional<std::string>& lease_owner, ReplyFailure failure = {},
    FailedBody failed_body = FailedBody::kReplyFailed);

}  // namespace kavro::bot_turn
