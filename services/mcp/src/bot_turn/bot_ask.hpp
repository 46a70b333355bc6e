#pragma once
// The body of the bot_ask tool: asks the bot through fn::bot_ask, answers
// at once for a refusal or a folded follow-up, else prepares the reply and
// drives it to its end. The ask runs in a task of its own: the tool's caller
// waits for the whole reply, and a caller that stops waiting (a cancel, a
// dropped connection) leaves the reply running to its end.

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

namespace kavro::bot_turn {

inline constexpr std::string_view kBotTurnTarget = "kavro_mcp::bot_turn";
inline constexpr std::string_view kBotAskSql = "RETURN fn::bot_ask($args);";
inline constexpr std::string_view kMarkHeartbeatSql =
    "RETURN fn::bot_turn_mark_heartbeat(fn::record_from_text($turn));";

// What the body reads of the tool's arguments: the trimmed name and body
// and the application context.
struct BotAskRequest {
  std::string name;
  std::string body;
  std::optional<json::Value> context;
};

// How one ask is made: the values of fn::bot_ask beside the request, the
// system connection of the heartbeat mark, and a cap on the reply's
// seconds (a heartbeat's timeout).
struct AskPlan {
  std::optional<std::string> parent;  // the asking turn
  bool heartbeat = false;
  std::optional<std::int64_t> deadline_cap_secs;
};

// The ask and its reply, parked on an approval: the outcome, or an error
// text (a heartbeat answer without a turn, a failed heartbeat mark, the
// drive's). Everything else the module answers is an outcome too. The work
// runs on a copy of `session` in a task that goes on when this wait is
// cancelled; an operation of unknown outcome there marks `session` too.
[[nodiscard]] boost::asio::awaitable<std::expected<bot_rows::AskOutcome, std::string>> ask_and_drive(
    BotAskRequest request, AskPlan plan, const request::RequestSession& session, const db::DbClient& system,
    bot_rows::ReplyCaller caller);

// The outcome as compact JSON, or an error text: the audit connection's,
// "Could not open the reply." for a heartbeat answer without a turn, a
// failed heartbeat mark's, or the drive's. `caller` is the asking caller
// (its context gives the service state); `calling_turn` the turn of the bot
// whose reply asks, absent for an MCP client.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_bot_ask(
    BotAskRequest request, const request::RequestSession& session, bot_rows::ReplyCaller caller,
    std::optional<std::string> calling_turn);

}  // namespace kavro::bot_turn
