/*
 * Writes one database row describing how a hosted git request ended, and marks the token used when
 * it ended well. finish_hosted_git_request is the guarded entry: it claims the shared recorded
 * flag, touches the token and hands over to record_hosted_git_event, which builds the row and
 * stores it. start_error_recording takes a detached path to the same recording without looking at
 * the flag, so its caller must have claimed it. Database errors end here as a log warning or are
 * dropped.
 */
#include "hosted_git/git_events.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/connection.hpp"
#include "hosted_git/git_route.hpp"
#include "hosted_git/hosted_id.hpp"
#include "log/logger.hpp"

namespace kavro::hosted_git {
namespace {

constexpr std::string_view kInsertEvent =
    "CREATE type::record('hosted_git', $id) SET request_id = $request_id, user_access = $user_access, token_id = "
    "$token_id, repo_id = $repo_id, op = $op, outcome = $outcome, step = $step, reason = $reason, old = $old, new = "
    "$new, duration_ms = $duration_ms, at = time::now();";

constexpr std::string_view kTouchToken = "UPDATE type::record('git_token', $id) SET last_used_at = time::now();";

}  // namespace

// Context and reason are owned by this coroutine's frame, which keeps the reference and the view
// passed on valid until the recording has finished.
boost::asio::awaitable<void> record_error_task(EventContext context, std::string reason) {
  const std::string_view text = reason;
  co_await record_hosted_git_event(context, "error", text);
}

boost::asio::awaitable<std::expected<void, error::LibError>> store_hosted_git_event(const HostedGitStore& store,
                                                                                    const db::DbClient& db,
                                                                                    const HostedGitEvent& event) {
  (void)store;
  // The tables are ensured ahead of each insert, and a failure here returns before any row is
  // attempted.
  auto ensuring = ensure_hosted_git_tables(db);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  db::QueryBindings insert(db, std::string(kInsertEvent));
  // Every call makes a new id, so storing the same event twice creates two rows.
  insert.bind("id", new_hosted_id());
  insert.bind("request_id", event.request_id);
  insert.bind("user_access", event.user_access);
  insert.bind("token_id", event.token_id);
  insert.bind("repo_id", event.repo_id);
  insert.bind("op", event.op);
  insert.bind("outcome", event.outcome);
  insert.bind("step", event.step);
  insert.bind("reason", event.reason);
  insert.bind("old", event.old_commit);
  insert.bind("new", event.new_commit);
  insert.bind("duration_ms", event.duration_ms);
  auto stored = co_await db::query_statement(std::move(insert));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, error::LibError>{};
}

std::uint64_t event_duration_ms(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point now) {
  // Handles equal and reversed times before the subtraction, so the unsigned result cannot wrap.
  // Otherwise part milliseconds are cut off: 1.9 ms is stored as 1.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

boost::asio::awaitable<void> record_hosted_git_event(const EventContext& context, std::string_view outcome,
                                                     std::optional<std::string_view> reason) {
  HostedGitEvent event;
  event.request_id = context.request_id;
  event.user_access = context.user;
  event.token_id = context.token_id;
  // The repository id comes from the client, so control characters are removed and its length is
  // capped before it reaches the row. Step and the two commits are not set here and stay empty.
  event.repo_id = sanitize_event_text(context.repo_id);
  event.op = context.op;
  event.outcome = std::string(outcome);
  if (reason) event.reason = std::string(*reason);
  event.duration_ms = event_duration_ms(context.start, std::chrono::steady_clock::now());
  const HostedGitStore store{hosted_git_root(context.module_root)};
  auto stored = co_await store_hosted_git_event(store, context.db, event);
  if (!stored) log::warn(kHostedGitLogTarget, "hosted git event was not recorded", {{"error", stored.error().text()}});
}

boost::asio::awaitable<void> finish_hosted_git_request(const EventContext& context, std::string_view outcome,
                                                       std::optional<std::string_view> reason) {
  // exchange returns the previous value, so of several concurrent finishers exactly one sees false
  // and goes on. Copies of the context share the flag through its pointer, which makes this hold
  // across them too.
  if (context.recorded->exchange(true)) co_return;
  if (outcome == "ok" && context.token_id) {
    // The result of the touch is ignored on purpose: a token whose time cannot be updated must not
    // keep the row from being recorded.
    db::QueryBindings touch(context.db, std::string(kTouchToken));
    touch.bind("id", *context.token_id);
    auto touched = co_await db::query_statement(std::move(touch));
    (void)touched;
  }
  co_await record_hosted_git_event(context, outcome, reason);
}

void start_error_recording(EventContext context, std::string reason) {
  // Copied out first because the order in which call arguments are evaluated is unspecified;
  // reading context.executor beside std::move(context) could read a moved-from object.
  auto executor = context.executor;
  boost::asio::co_spawn(executor, record_error_task(std::move(context), std::move(reason)), boost::asio::detached);
}

}  // namespace kavro::hosted_git
