#include "bot_turn/reply_start.hpp"

#include <optional>
#include <utility>

#include "log/logger.hpp"

namespace kavro::bot_turn {
namespace {

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_not_prepared(const std::string& error, const std::string& turn, bool database_away) {
  log::warn(kSettlementTarget, "bot reply preparation failed",
            {{"error", error}, {"turn", turn}, {"database_away", database_away ? "true" : "false"}});
}

}  // namespace

boost::asio::awaitable<std::expected<ReplyContext, UnstartedReply>> prepare_reply(
    const request::RequestSession& session, const bot_rows::ClaimedTurn& turn, const tool_kit::ServiceContext& context,
    const bot_rows::ReplyCaller& caller) {
  const ReplyRequest request = reply_request_of(turn);
  auto preparing = build_reply_context(request, session, context);
  auto prepared = co_await std::move(preparing);
  if (prepared) co_return std::move(*prepared);

  std::string words(actionable_start_reason(prepared.error()));
  // Any other reason may be the database's absence, told by a statement
  // whose answer went with it or, asked now, by the service's own
  // connection: asked before the settlement, which waits for its return.
  bool away = false;
  if (words.empty()) {
    away = session.is_uncertain();
    if (!away) {
      auto probing = bot_rows::database_away(caller);
      away = co_await std::move(probing);
    }
    if (away) words = kStartDatabaseAway;
  }
  warn_not_prepared(prepared.error(), turn.turn, away);
  bot_rows::wait_for_database_to_settle_unprepared(caller);
  // Named: the settlement reads its lease owner by reference once awaited.
  const std::optional<std::string> no_lease;
  auto settling = settle_reply(session, turn, "", turn_end_text(TurnEnd::kFailed), "", caller, no_lease,
                               ReplyFailure(prepared.error(), words));
  auto settled = co_await std::move(settling);
  std::string text(kFailedBeforeStart);
  if (!words.empty()) text += " " + words;
  co_return std::unexpected(UnstartedReply{std::move(settled), std::move(text)});
}

}  // namespace kavro::bot_turn
