#pragma once
// The tool side of a bot reply: the tools the model asked for, run one after
// another under the turn's lease; a call that needs the asker's approval,
// parked on the turn or awaited in process; and the approved call a new
// drive runs before its first model call.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "bot_turn/drive.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_turn {

inline constexpr std::string_view kEmptyToolResult = "(empty result)";
inline constexpr std::string_view kPendingQueryChanged =
    "The pending query changed while awaiting approval; the query was not run.";
inline constexpr std::string_view kNativeAlwaysUnsupported =
    "Native query Always approval requires the current bot schema; the query was not run.";
inline constexpr std::string_view kWaitingApprovalSql = "RETURN fn::bot_reply_waiting_approval($args);";
inline constexpr std::string_view kAlwaysAllowSql = "RETURN fn::tool_always_allow($args);";

// Sent unchanged (the guard is 619 bytes): only the caller's own parked
// turn resumes; a stop or a spent tool budget closes it instead.
inline constexpr std::string_view kResumeGuard =
    "LET $waiting = SELECT actor, status, reply, stop, tool_call_budget FROM ONLY fn::record_from_text($args.turn);\n"
    "IF $waiting = NONE OR $waiting.actor != $auth.id OR $waiting.status != 'waiting-approval' { RETURN NONE; };\n"
    "IF $waiting.stop = true {\n"
    "    fn::bot_close_turn(fn::record_from_text($args.turn), 'stopped');\n"
    "    RETURN { status: 'stopped' };\n"
    "};\n"
    "-- Resolve an existing tool-free pending row without recording an Always permission.\n"
    "IF $waiting.tool_call_budget = 0 {\n"
    "    UPDATE ONLY $waiting.reply SET body = $args.tools_disabled;\n"
    "    fn::bot_close_turn(fn::record_from_text($args.turn), 'failed');\n"
    "    RETURN { tools_disabled: true };\n"
    "};\n";
inline constexpr std::string_view kResumeScriptHead = "RETURN {\n";
inline constexpr std::string_view kResumeScriptTail = "\nRETURN fn::bot_reply_resume_approval($args);\n};";

// Sent unchanged (490 bytes): a native query's standing approval counts only
// when the stored row is the caller's, for this module and the query tool.
inline constexpr std::string_view kReceiptCheckScript =
    "RETURN {\n"
    "            LET $receipt = fn::tool_always_allow($args);\n"
    "            LET $stored = SELECT user, module, tool, native FROM ONLY fn::record_from_text($receipt.id);\n"
    "            IF $stored = NONE OR $stored.user != $auth.id OR $stored.module != $args.module\n"
    "                OR $stored.tool != 'query' OR $stored.native != true {\n"
    "                THROW 'Native query Always approval requires the current bot schema; the query was not run.';\n"
    "            };\n"
    "            RETURN $receipt;\n"
    "        };";

// The whole resume statement: head, guard, the resume call.
[[nodiscard]] const std::string& resume_script();

// Trimmed; "(empty result)" when nothing is left; at most `cap` characters
// (1 for 0, never more than 500000).
[[nodiscard]] std::string cap_tool_result_text(std::string_view text, std::size_t cap);
// The tool name, a line feed and the input as indented JSON, keys sorted; capped.
[[nodiscard]] std::string tool_call_body(std::string_view name, const json::Value& input, std::size_t cap);
// The result row of a call waiting for approval: compact, keys sorted; capped.
[[nodiscard]] std::string approval_marker(std::string_view module, std::string_view tool, const json::Value& args,
                                          std::size_t cap);

// The resume statement with its arguments: the answer or the failure text.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> resume_approval(
    const request::RequestSession& session, const std::string& turn, const bot_rows::ReplyCaller& caller);
// The standing approval of one tool; a native query's through the receipt
// check, whose answer must say native.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> record_always_allow(
    const request::RequestSession& session, std::string_view module, std::string_view tool, bool native,
    const bot_rows::ReplyCaller& caller);

// Resolved with the capped output (already recorded), finished, or ended
// with an outcome or an error.
struct ApprovalResolved {
  std::string text;
};
using ApprovalStepResult =
    std::expected<std::variant<ApprovalResolved, StepFinished, bot_rows::AskOutcome>, ReplyError>;

[[nodiscard]] boost::asio::awaitable<ApprovalStepResult> approval_step(DriveState& state, std::string tool_use_id,
                                                                       std::string name, std::string module,
                                                                       std::string tool, json::Value args, bool native);

// Continues (the call ran; its tool use and result are in the messages), or
// ends with the outcome of a settlement it made, or an error.
using ApprovedStepResult = std::expected<std::variant<StepContinue, bot_rows::AskOutcome>, ReplyError>;
[[nodiscard]] boost::asio::awaitable<ApprovedStepResult> approved_call_step(DriveState& state, PendingToolCall call);

}  // namespace kavro::bot_turn
