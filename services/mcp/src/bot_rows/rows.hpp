#pragma once
// The engine's one door to the bot row functions: every row statement of a
// turn runs through call_bot_row_function on the turn's session, after the
// bearer step; a failure is warned about once, redacted and cut, and handed
// back whole. The typed wrappers build each function's $args.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot_rows/bearer.hpp"
#include "bot_rows/turn_records.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_rows {

inline constexpr std::string_view kRowsTarget = "kavro_mcp::bot_turn::rows";
inline constexpr std::string_view kInlineOperation = "inline_bot_operation";
inline constexpr std::size_t kLoggedErrorChars = 2048;

inline constexpr std::string_view kReplyTextSql = "RETURN fn::bot_reply_text($args);";
inline constexpr std::string_view kToolCallSql = "RETURN fn::bot_reply_tool_call($args);";
inline constexpr std::string_view kToolResultSql = "RETURN fn::bot_reply_tool_result($args);";
inline constexpr std::string_view kBumpBudgetSql = "RETURN fn::bot_bump_budget($args);";
inline constexpr std::string_view kReplyStateSql = "RETURN fn::bot_reply_state($args);";
inline constexpr std::string_view kClaimLeaseSql = "RETURN fn::bot_claim_lease($args);";
// The first claim of a drive, answering whether a stop was asked meanwhile.
inline constexpr std::string_view kClaimLeaseStateSql =
    "RETURN { LET $claimed = fn::bot_claim_lease($args); RETURN fn::bot_reply_state($args); };";
inline constexpr std::string_view kHeartbeatFlagSql =
    "RETURN (SELECT VALUE heartbeat FROM ONLY fn::record_from_text($turn));";

// Sent unchanged (204 bytes): whether the caller's own open turn may still run tools.
inline constexpr std::string_view kToolBudgetScript =
    "RETURN {\n"
    "LET $row = SELECT actor, status, tool_call_budget FROM ONLY fn::record_from_text($args.turn);\n"
    "RETURN $row != NONE AND $row.actor = $auth.id AND $row.status = 'open'\n"
    "    AND $row.tool_call_budget > 0;\n"
    "};\n";

// The $args of fn::bot_reply_text for a whole text (`body`, or none to
// leave the text as it stands).
[[nodiscard]] json::Value reply_text_args(const std::string& turn, std::string_view model, bool closing,
                                          std::string_view status, std::optional<std::string_view> body);

// The log's turn: a bot_turn record id of at most 2048 bytes, in any
// spelling of the database's, whose key is ASCII letters, digits and
// underscores; else empty.
[[nodiscard]] std::string log_turn_of(const json::Value& args);
// The function name of "RETURN fn::<name>($args);", else kInlineOperation.
[[nodiscard]] std::string_view operation_label(std::string_view statement);

// Whether a row statement goes out again once its answer was lost: its
// connection broke (the database went away with it on its way), or the
// database stopped answering altogether (hung). kAfterLoss is for
// a statement that does its work once however often it runs (a text write,
// a read, a take of follow-ups under its name, a row under its key, the
// settlement) or errs toward less room when it runs twice (a budget
// charge); sent again, its answer tells what became of it, and the session
// is certain again. kOnce leaves the session uncertain, as any request does.
enum class Resend { kOnce, kAfterLoss };

[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> call_bot_row_function(
    const request::RequestSession& session, std::string_view statement, json::Value args, const ReplyCaller& caller,
    Resend resend = Resend::kOnce);
// A row statement's failure, and whether the database was out of reach for
// it (none reached, the answer lost with its connection, or none given by a
// hung database): no refusal of the database's, only its absence.
struct RowFailure {
  std::string text;
  bool database_away = false;
};
// call_bot_row_function with its failure told apart.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, RowFailure>> call_bot_row_function_telling(
    const request::RequestSession& session, std::string_view statement, json::Value args, const ReplyCaller& caller,
    Resend resend = Resend::kOnce);
// Row statements that stand apart, sent in one request on the turn's session
// after the bearer step: each one's value or failure text, as
// call_bot_row_function would have given it alone (a refused one warned
// about once). A failure of the request itself is one text for all. With
// kAfterLoss the request also goes out again when one of its statements met
// a write conflict (refused whole, so nothing of it ran).
using RowStatementOutcome = std::expected<json::Value, std::string>;
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<RowStatementOutcome>, std::string>>
call_bot_row_statements(const request::RequestSession& session, std::string_view statements, json::Value args,
                        const ReplyCaller& caller, Resend resend = Resend::kOnce);

struct BudgetOutcome {
  std::string status = "open";
  [[nodiscard]] bool expired() const { return status == "expired"; }
  std::optional<std::string> reason;
};
[[nodiscard]] BudgetOutcome budget_outcome_from(const json::Value& answer);
// True only for an answer object holding stop: true.
[[nodiscard]] bool stop_requested_from(const json::Value& answer);

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> write_reply_text(
    const request::RequestSession& session, const std::string& turn, std::string_view model, bool closing,
    std::string_view status, std::optional<std::string_view> body, const ReplyCaller& caller);
// Appends `added` to the open reply's stored text, which holds `at`
// characters (0: the placeholder, replaced). False when the stored text has
// another length and nothing was appended.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> append_reply_text(
    const request::RequestSession& session, const std::string& turn, std::string_view model, std::string_view added,
    std::size_t at, const ReplyCaller& caller);
// `statement` is kToolCallSql or kToolResultSql; `key` names the row within
// its turn, so a row sent again after its answer was lost is stored once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> record_tool_row(
    const request::RequestSession& session, std::string_view statement, const std::string& turn, std::string_view name,
    std::string_view body, const ReplyCaller& caller, std::string_view key);
[[nodiscard]] boost::asio::awaitable<std::expected<BudgetOutcome, std::string>> bump_turn_budget(
    const request::RequestSession& session, const std::string& turn, std::int64_t tool_calls, std::int64_t tokens,
    const ReplyCaller& caller);
// Never fails: a failure reads as false.
[[nodiscard]] boost::asio::awaitable<bool> reply_stop_requested(const request::RequestSession& session,
                                                                const std::string& turn, const ReplyCaller& caller);
// Claims or renews the turn's lease on `system`, the module's own connection
// (no record session holds a lease); `session` names the module in the log.
// Whether the claim reached the database is noted for `caller` (see
// DatabaseWait); it never waits.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> claim_turn_lease(
    const request::RequestSession& session, const db::DbClient& system, const std::string& turn,
    const std::string& owner, const ReplyCaller& caller = nullptr);
// claim_turn_lease, in the same request reading whether a stop was asked
// (true) for the drive's first claim. This one waits for a database out of
// reach as the caller's row statements do: the reply cannot start without it.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> claim_turn_lease_reading_stop(
    const request::RequestSession& session, const db::DbClient& system, const std::string& turn,
    const std::string& owner, const ReplyCaller& caller);
// False without sending anything when the turn's budget is 0.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> tool_budget_open(
    const request::RequestSession& session, const ClaimedTurn& turn, const ReplyCaller& caller);

// The turn's heartbeat flag through `client`; nothing when it gives no boolean.
[[nodiscard]] boost::asio::awaitable<std::optional<bool>> turn_heartbeat_flag(const db::DbClient& client,
                                                                              const std::string& turn);

// The text people see for a failure of a bot row function.
[[nodiscard]] std::string reply_error_text(std::string_view failure);

}  // namespace kavro::bot_rows
