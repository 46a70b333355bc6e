#pragma once
// A claimed reply's start: its context prepared for the drive, or, when it
// cannot be, the turn settled failed and the asker told why in words they
// can act on. Every road that starts a reply (the bot_ask tool, the bots
// API's ask, send and approval) starts it here.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot_rows/bearer.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/reply_context.hpp"
#include "bot_turn/settlement.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_turn {

// Why a reply could not start when its database was the cause (out of
// reach, hung, or the sign-in could not be checked against it).
inline constexpr std::string_view kStartDatabaseAway =
    "The service could not reach its database; ask again once it is back.";

// A reply that could not start: the settlement of its turn as failed, and
// what the asker is told (kFailedBeforeStart, then why where the asker can
// act on it or the database was the cause).
struct UnstartedReply {
  SettleResult settled;
  std::string text;
};

// The reply's context; or, when it cannot be prepared, the turn settled
// failed (its settlement waits for the database as a drive's does) with
// the words of the failure: an actionable_start_reason, or
// kStartDatabaseAway when the preparation failed with the database away
// (its session left uncertain, or the service's own connection reaching
// nothing or no answer). The turn's note is those words, none for any
// other cause, which goes to its failure column and the log.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplyContext, UnstartedReply>> prepare_reply(
    const request::RequestSession& session, const bot_rows::ClaimedTurn& turn, const tool_kit::ServiceContext& context,
    const bot_rows::ReplyCaller& caller);

}  // namespace kavro::bot_turn
