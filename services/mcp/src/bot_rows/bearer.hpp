#pragma once
// Keeping a long reply alive: the reply's caller (who the reply works as),
// the replacement of a turn session's bearer token shortly before it
// expires, and the lease renewed beside a tool while it runs.
//
// Asio has no task-local values, so the caller travels in the drive's state
// and is handed to every step; without one the bearer step does nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/timer.hpp"
#include "audit/tool_admission.hpp"
#include "db/db_client.hpp"
#include "log/logger.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_rows {

inline constexpr std::string_view kBearerTarget = "kavro_mcp::bot_turn::bearer";
inline constexpr std::uint64_t kBearerMarginSecs = 60;
inline constexpr std::chrono::seconds kLeaseRenewal{10};
inline constexpr std::uint64_t kLeaseSecs = 30;

// The clock of token expiry, the timer of lease renewal and the monotonic
// clock of a reply's deadline; tests give virtual ones. Without `now` the
// steady clock is read.
struct TurnClock {
  std::function<std::optional<std::uint64_t>()> unix_now;
  std::function<boost::asio::awaitable<void>(async::Clock::duration)> sleep;
  std::function<async::Clock::time_point()> now;
};
[[nodiscard]] TurnClock system_turn_clock();

// How a reply rides out a database it cannot reach. A row statement that
// reached no database at all (nothing ran), and one that may run again
// whose answer was lost (with its connection, or to a database that hung
// and answered nothing, not even its health check), is sent again after
// kUnreachedPause while the clock is before `until`, which the drive sets
// to the reply's deadline and its settlement moves on by kSettleGrace; a
// drive without one (the default, min) never waits. `unreached` holds while
// the last statement or lease claim found no database, or one that answered
// nothing; `lost` once a statement's answer was lost and could not be made
// good, which leaves the reply's session uncertain.
inline constexpr std::chrono::seconds kUnreachedPause{1};
inline constexpr std::chrono::seconds kSettleGrace{60};
struct DatabaseWait {
  std::atomic<async::Clock::rep> until{async::Clock::time_point::min().time_since_epoch().count()};
  std::atomic<bool> unreached{false};
  std::atomic<bool> lost{false};
};

// The caller who started a reply, shared read-only by the drive, its tool
// runs and the lease task.
struct ReplyCallerState {
  tool_kit::ServiceContext context;  // without an admitted session: the reply outlives any
  audit::AdmitCaller admit;
  TurnClock clock;
  std::shared_ptr<DatabaseWait> reach = std::make_shared<DatabaseWait>();  // the pointee changes; the pointer never
};
using ReplyCaller = std::shared_ptr<const ReplyCallerState>;

// The context is kept without the asking request's scope and cancellation.
[[nodiscard]] ReplyCaller make_reply_caller(const tool_kit::ServiceContext& context,
                                            TurnClock clock = system_turn_clock());

// The database wait's bound is `until` from now on (see DatabaseWait);
// nothing without a caller.
void wait_for_database_until(const ReplyCaller& caller, async::Clock::time_point until);
// Moves the bound of a caller that waits at all to kSettleGrace past the
// clock when it lies before that: a reply's last write waits for the
// database a while even past its deadline, so it lands with its cause.
void wait_for_database_to_settle(const ReplyCaller& caller);
// The same for a reply that ends before its drive began (its preparation
// failed): its settlement waits for the database as a drive's does.
void wait_for_database_to_settle_unprepared(const ReplyCaller& caller);
// Whether the last statement or lease claim of the reply found no database.
[[nodiscard]] bool database_unreached(const ReplyCaller& caller);
// Records whether a statement or claim reached the database.
void note_database_reach(const ReplyCaller& caller, bool reached);
// True when the caller waits for the database: its bound lies ahead.
[[nodiscard]] bool may_wait_for_database(const ReplyCaller& caller);
// Whether a statement of the reply lost its answer with the database for good.
[[nodiscard]] bool database_lost(const ReplyCaller& caller);
void note_database_lost(const ReplyCaller& caller);
// Sleeps `pause` on the caller's clock (the steady clock without one).
[[nodiscard]] boost::asio::awaitable<void> pause_on_reply_clock(const ReplyCaller& caller,
                                                                async::Clock::duration pause);
// Whether the database is out of reach for the caller's service: a read on
// the service's own connection that reached nothing or lost its answer.
[[nodiscard]] boost::asio::awaitable<bool> database_away(const ReplyCaller& caller);

// Replaces the session's token by readmitting the caller when it expires
// within 60 s. Nothing to do (no caller, an unreadable token, one without
// exp, one further off) is success.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh_turn_bearer(
    const request::RequestSession& session, const ReplyCaller& caller);

// The lease task's loop: claim on `system`, then wait 10 s or for `stop`
// (a pending stop ends it at once).
[[nodiscard]] boost::asio::awaitable<void> turn_lease_task(const request::RequestSession& session, db::DbClient system,
                                                           std::string turn, std::string owner,
                                                           std::shared_ptr<async::Notifier> stop, ReplyCaller caller);

// After the tool: the lease task is stopped and awaited (a crash is
// warned about), then the turn session's bearer is refreshed.
[[nodiscard]] boost::asio::awaitable<void> end_turn_lease(const request::RequestSession& session,
                                                          std::optional<async::Task<void>> lease,
                                                          const std::shared_ptr<async::Notifier>& stop,
                                                          const ReplyCaller& caller);

// Runs `tool` with the lease renewed beside it: a lease task on the module's
// own connection `system` claims at once and then every 10 s until the tool
// ends. The tool's result passes through unchanged.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> run_with_turn_lease(const request::RequestSession& session,
                                                            const db::DbClient& system, std::string turn,
                                                            std::string owner, boost::asio::awaitable<T> tool,
                                                            ReplyCaller caller) {
  auto stop = std::make_shared<async::Notifier>();
  std::optional<async::Task<void>> lease;
  lease = async::spawn_void(co_await boost::asio::this_coro::executor,
                            turn_lease_task(session, system, std::move(turn), std::move(owner), stop, caller));
  std::optional<T> out;
  std::exception_ptr thrown;
  try {
    out.emplace(co_await std::move(tool));
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await end_turn_lease(session, std::move(lease), stop, caller);
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*out);
}

}  // namespace kavro::bot_rows
