#include "bot_turn/bot_ask.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "audit/audit_rows.hpp"
#include "audit/tool_admission.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/drive.hpp"
#include "bot_turn/reply_context.hpp"
#include "bot_turn/reply_start.hpp"
#include "bot_turn/settlement.hpp"
#include "db/connection.hpp"
#include "log/logger.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::bot_turn {

namespace {

using AskResult = std::expected<std::string, std::string>;

// The answer is one JSON object within the tool result cap: a long reply
// is shortened here, where its shape is known, and never cut by the cap.
AskResult settled_text(std::expected<bot_rows::AskOutcome, std::string> settled) {
  if (!settled) return std::unexpected(std::move(settled.error()));
  return bot_rows::ask_outcome_json_within(std::move(*settled), tool_kit::kToolResultCharCap);
}

// The drive's stop signal goes from the process-wide table when the drive
// ends, also when the call is cancelled in the middle of it; a newer
// drive's signal for the turn stays. This drive parks on an approval, so
// it never has a waiter of its own to take out.
class TurnRegistration {
 public:
  TurnRegistration(std::string turn, bot_rows::StopHandle signal)
      : turn_(std::move(turn)), signal_(std::move(signal)) {}
  TurnRegistration(const TurnRegistration&) = delete;
  TurnRegistration& operator=(const TurnRegistration&) = delete;
  ~TurnRegistration() { bot_rows::unregister_stop_signal(turn_, signal_); }

 private:
  std::string turn_;
  bot_rows::StopHandle signal_;
};

bool marked_heartbeat(const json::Value& value) {
  const auto* o = bot_rows::answer_object(value);
  if (o == nullptr) return false;
  const auto* flag = o->find("heartbeat");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

using AskEnd = std::expected<bot_rows::AskOutcome, std::string>;

boost::asio::awaitable<AskEnd> ask_and_drive_here(BotAskRequest request, AskPlan plan,
                                                  const request::RequestSession& session, const db::DbClient& system,
                                                  bot_rows::ReplyCaller caller) {
  using Out = AskEnd;
  auto args = bot_rows::bot_ask_args(request.name, request.body, "agent", request.context, plan.parent, plan.heartbeat);
  // Before the drive no reply caller is in effect: the asking session's
  // token is the caller's own.
  auto asked = co_await bot_rows::call_bot_row_function(session, kBotAskSql, std::move(args), nullptr);
  if (!asked) co_return Out{bot_rows::RefusedOutcome{bot_rows::reply_error_text(asked.error())}};
  auto refusal = bot_rows::reply_refusal_from_json(*asked);
  if (!refusal) co_return Out{bot_rows::RefusedOutcome{std::move(refusal.error())}};
  if (*refusal) co_return Out{bot_rows::RefusedOutcome{std::move(**refusal)}};

  if (marked_heartbeat(*asked)) {
    auto turn = bot_rows::json_text_member(*bot_rows::answer_object(*asked), "turn");
    if (!turn) co_return std::unexpected(std::string(bot_rows::kCouldNotOpen));
    auto marking = db::query_statement(db::QueryBindings(system, std::string(kMarkHeartbeatSql)).bind("turn", *turn));
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::unexpected(marked.error().text());
  }
  if (auto folded = bot_rows::ask_outcome_from_json(*asked)) co_return std::move(*folded);
  auto claimed = bot_rows::claimed_turn_from_json(*asked);
  if (!claimed) co_return Out{bot_rows::RefusedOutcome{std::move(claimed.error())}};
  bot_rows::ClaimedTurn turn = std::move(*claimed);
  if (plan.deadline_cap_secs) {
    turn.deadline_secs = std::min(turn.deadline_secs, std::max<std::int64_t>(*plan.deadline_cap_secs, 1));
  }

  auto preparing = prepare_reply(session, turn, caller->context, caller);
  auto context = co_await std::move(preparing);
  if (!context) {
    auto& settled = context.error().settled;
    if (!settled) co_return std::unexpected(std::move(settled.error().text));
    // The same words the bots API answers with: the asker learns what to mend.
    if (auto* ended = std::get_if<bot_rows::EndedOutcome>(&*settled)) ended->reason = std::move(context.error().text);
    co_return std::move(*settled);
  }

  const std::string id = turn.turn;
  DriveInputs inputs;
  inputs.session = &session;
  inputs.system = system;
  inputs.request = bot_turn::reply_model_request(*context);
  inputs.model = context->connection.model;
  inputs.turn = std::move(turn);
  inputs.caller = caller;
  inputs.stop_signal = bot_rows::register_stop_signal(id);
  inputs.park_on_approval = true;
  std::optional<TurnRegistration> registered;
  registered.emplace(id, inputs.stop_signal);
  auto driving = drive_reply(std::move(inputs));
  auto driven = co_await std::move(driving);
  registered.reset();
  if (!driven) co_return std::unexpected(std::move(driven.error().text));
  co_return std::move(*driven);
}

// How the ask's own task ended: its outcome, and whether its copy of the
// session was left with an operation of unknown outcome.
struct DetachedAsk {
  AskEnd end;
  bool uncertain = false;
};

// The task owns everything the ask reads, so it runs on after the one who
// waits for it has gone.
boost::asio::awaitable<DetachedAsk> detached_ask(BotAskRequest request, AskPlan plan, request::RequestSession session,
                                                 db::DbClient system, bot_rows::ReplyCaller caller) {
  auto asking = ask_and_drive_here(std::move(request), std::move(plan), session, system, std::move(caller));
  auto end = co_await std::move(asking);
  // Filled member by member: g++ 12 mishandles a braced temporary built in a coroutine.
  DetachedAsk out;
  out.end = std::move(end);
  out.uncertain = session.is_uncertain();
  (void)request::finish_request_session(std::move(session));
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::expected<bot_rows::AskOutcome, std::string>> ask_and_drive(
    BotAskRequest request, AskPlan plan, const request::RequestSession& session, const db::DbClient& system,
    bot_rows::ReplyCaller caller) {
  // A reply belongs to its conversation, not to the call that asked for it:
  // it runs in a task of its own on its own copy of the session, so a
  // cancelled call or a client that goes away only stops the waiting here.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = async::spawn(executor, detached_ask(std::move(request), std::move(plan),
                                                  audit::share_admitted_session(session), system, std::move(caller)));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(std::move(joined.error().text));
  // The asker's session answers for what was done in its name.
  if (joined->uncertain && session.uncertain != nullptr) session.uncertain->store(true);
  co_return std::move(joined->end);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_bot_ask(BotAskRequest request,
                                                                            const request::RequestSession& session,
                                                                            bot_rows::ReplyCaller caller,
                                                                            std::optional<std::string> calling_turn) {
  auto connecting = audit::audit_system_connection(caller->context.service->config, session);
  auto system = co_await std::move(connecting);
  if (!system) co_return std::unexpected(std::move(system.error()));

  bool heartbeat = false;
  if (calling_turn) {
    auto reading = bot_rows::turn_heartbeat_flag(*system, *calling_turn);
    heartbeat = (co_await std::move(reading)).value_or(false);
  }
  AskPlan plan{std::move(calling_turn), heartbeat, std::nullopt};
  auto asking = ask_and_drive(std::move(request), std::move(plan), session, *system, std::move(caller));
  auto asked = co_await std::move(asking);
  co_return settled_text(std::move(asked));
}

}  // namespace kavro::bot_turn
