/*
 * Keeps a bot reply's database session and turn lease alive while the reply runs.
 * make_reply_caller builds the shared ReplyCaller, whose clock drives the pauses and whose atomic
 * marks record how long to wait for the database and whether it was unreached or lost.
 * refresh_turn_bearer replaces the session's token when it nears expiry. turn_lease_task claims
 * the lease again and again until end_turn_lease wakes and joins it. The functions that take a
 * ReplyCaller accept a null one and then do nothing or use the system clock.
 */
#include "bot_rows/bearer.hpp"

#include "bot_rows/rows.hpp"
#include "db/connection.hpp"
#include "db/fresh_token.hpp"
#include "db/query.hpp"
#include "db/token.hpp"

namespace kavro::bot_rows {

namespace {

constexpr std::string_view kDatabaseProbeSql = "RETURN true;";

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void warn_bearer(std::string_view message, const std::string& error) {
  log::warn(kBearerTarget, message, {{"error", error}});
}

}  // namespace

TurnClock system_turn_clock() {
  return TurnClock{.unix_now = [] { return db::unix_now(); },
                   .sleep = [](async::Clock::duration d) { return async::sleep_for(d); },
                   .now = [] { return async::Clock::now(); }};
}

ReplyCaller make_reply_caller(const tool_kit::ServiceContext& context, TurnClock clock) {
  // A reply outlives the request that asked for it: the request's scope
  // would dangle, and the call's cancellation would stop the reply's own
  // tools once the asker stops waiting.
  auto kept = tool_kit::clone_service_context(context);
  kept.request_scope = nullptr;
  kept.cancelled.reset();
  // The state is shared as const, yet the marks can still change because they lie behind its
  // `reach` pointer.
  return std::make_shared<const ReplyCallerState>(
      ReplyCallerState{std::move(kept), audit::tool_call_admission(), std::move(clock)});
}

namespace {

async::Clock::time_point caller_now(const ReplyCaller& caller) {
  return caller->clock.now ? caller->clock.now() : async::Clock::now();
}

}  // namespace

// Overwrites the deadline, so it can also shorten it, which wait_to_settle never does. It is held
// as a raw tick count so that it fits an atomic.
void wait_for_database_until(const ReplyCaller& caller, async::Clock::time_point until) {
  if (caller) caller->reach->until.store(until.time_since_epoch().count());
}

namespace {

// Moves the deadline out to now plus kSettleGrace and never brings it nearer: with a bound of 8, a
// held 5 becomes 8 and a held 10 stays.
void wait_to_settle(const ReplyCaller& caller, bool unprepared) {
  if (!caller) return;
  const auto now = caller_now(caller);
  // Compares the room left with the grace period first, since adding it near the clock's maximum
  // would overflow.
  const auto room = async::Clock::time_point::max() - now;
  const auto bound = room > kSettleGrace ? now + kSettleGrace : async::Clock::time_point::max();
  auto& until = caller->reach->until;
  auto held = until.load();
  // A deadline at the clock's minimum is treated as no wait in force. The ordinary call leaves
  // that alone; the unprepared one starts a wait anyway.
  if (!unprepared && held == async::Clock::time_point::min().time_since_epoch().count()) return;
  // A failed exchange reloads `held`, so the loop tests again and stops once another thread has
  // stored a deadline at least as late.
  while (held < bound.time_since_epoch().count() &&
         !until.compare_exchange_weak(held, bound.time_since_epoch().count())) {
  }
}

}  // namespace

void wait_for_database_to_settle(const ReplyCaller& caller) { wait_to_settle(caller, false); }

void wait_for_database_to_settle_unprepared(const ReplyCaller& caller) { wait_to_settle(caller, true); }

bool database_unreached(const ReplyCaller& caller) { return caller && caller->reach->unreached.load(); }

void note_database_reach(const ReplyCaller& caller, bool reached) {
  if (caller) caller->reach->unreached.store(!reached);
}

// The comparison is strict: once the clock reads the deadline itself, waiting is over.
bool may_wait_for_database(const ReplyCaller& caller) {
  return caller && caller_now(caller).time_since_epoch().count() < caller->reach->until.load();
}

bool database_lost(const ReplyCaller& caller) { return caller && caller->reach->lost.load(); }

// Only ever sets the mark, while note_database_reach overwrites its own mark in both directions.
void note_database_lost(const ReplyCaller& caller) {
  if (caller) caller->reach->lost.store(true);
}

boost::asio::awaitable<void> pause_on_reply_clock(const ReplyCaller& caller, async::Clock::duration pause) {
  if (caller && caller->clock.sleep) {
    co_await caller->clock.sleep(pause);
  } else {
    co_await async::sleep_for(pause);
  }
}

// Probes through the service's system client, not the reply's session. A probe the database
// answered with an error still shows that it is there, so only an unsent or lost statement counts
// as away.
boost::asio::awaitable<bool> database_away(const ReplyCaller& caller) {
  if (!caller || caller->context.service == nullptr) co_return false;
  auto probe =
      co_await db::query_statement(db::QueryBindings(caller->context.service->system, std::string(kDatabaseProbeSql)));
  co_return !probe && (request::is_unsent(probe.error()) || request::is_lost(probe.error()));
}

// Succeeds without doing anything when the session has no token, the token is not yet within the
// margin, or there is no caller to admit again. Otherwise it opens a fresh session, copies that
// session's token into this one and ends the fresh session.
boost::asio::awaitable<std::expected<void, std::string>> refresh_turn_bearer(const request::RequestSession& session,
                                                                             const ReplyCaller& caller) {
  const auto token = db::current_token(session.client);
  if (!token || !*token) co_return std::expected<void, std::string>{};
  const auto now = caller ? caller->clock.unix_now() : db::unix_now();
  if (!db::token_expires_within((*token)->claims, kBearerMarginSecs, now)) co_return std::expected<void, std::string>{};
  if (!caller) co_return std::expected<void, std::string>{};
  auto fresh = co_await audit::readmit_reply_caller(caller->context, session, caller->admit);
  if (!fresh) {
    warn_bearer("bot turn bearer was not readmitted", fresh.error());
    co_return std::unexpected(std::move(fresh.error()));
  }
  auto copied = request::sync_session_token(session, *fresh);
  // Ends the fresh session before either result is looked at, so that a failed copy does not leave
  // it open. The copy's error is the one reported if both fail.
  auto ended = request::finish_request_session(std::move(*fresh));
  if (!copied) {
    auto text = copied.error().text();
    warn_bearer("bot turn bearer was not replaced", text);
    co_return std::unexpected(std::move(text));
  }
  if (!ended) co_return std::unexpected(ended.error().text());
  co_return std::expected<void, std::string>{};
}

// Holds `session` by reference, so the session must outlive the task; end_turn_lease joins the
// task for its caller. The other arguments are held by value.
boost::asio::awaitable<void> turn_lease_task(const request::RequestSession& session, db::DbClient system,
                                             std::string turn, std::string owner, std::shared_ptr<async::Notifier> stop,
                                             ReplyCaller caller) {
  const TurnClock clock = caller ? caller->clock : system_turn_clock();
  // A failed claim is ignored and simply tried again after the next kLeaseRenewal.
  for (;;) {
    (void)co_await claim_turn_lease(session, system, turn, owner, caller);
    // Registered before the wait: a stop given while claiming ends it at once.
    auto waiter = stop->prepare();
    if (waiter.woken()) break;
    std::vector<boost::asio::awaitable<void>> waits;
    // The stop waiter must stay first: index 0 from the select below ends the loop, while the
    // sleep at index 1 leads to another claim.
    waits.push_back(waiter.wait());
    waits.push_back(clock.sleep(kLeaseRenewal));
    if (co_await async::select(std::move(waits)) == 0) break;
  }
}

boost::asio::awaitable<void> end_turn_lease(const request::RequestSession& session,
                                            std::optional<async::Task<void>> lease,
                                            const std::shared_ptr<async::Notifier>& stop, const ReplyCaller& caller) {
  // Must come before the join, which would otherwise wait on a loop that has no other way to end.
  stop->notify_one();
  if (lease) {
    // A failed task is only logged, so the closing bearer refresh still runs.
    if (auto ended = co_await lease->join(); !ended) {
      warn_bearer("bot turn lease task failed", ended.error().text);
    }
  }
  (void)co_await refresh_turn_bearer(session, caller);
}

}  // namespace kavro::bot_rows
