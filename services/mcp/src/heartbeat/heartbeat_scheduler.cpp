/*
 * Alternates between running a heartbeat pass and waiting for a reason to run another. Live
 * queries on the registry and on each listed module share one notifier, and a wait ends on that
 * notifier, on the deadline taken from the last pass, or on stop. After a successful pass the
 * module subscriptions are brought in line with the modules it listed. After a failed one they
 * stay as they were and a short retry deadline is set.
 */
#include "heartbeat/heartbeat_scheduler.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/notifier.hpp"
#include "async/timer.hpp"
#include "db/connection.hpp"
#include "heartbeat/bot_wake.hpp"
#include "log/logger.hpp"
#include "session/service_scope.hpp"

namespace kavro::heartbeat {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSchedulerTarget = "kavro_mcp::heartbeat";
constexpr std::string_view kService = "heartbeat";
constexpr std::chrono::milliseconds kDebounce{250};
// A failed pass (the registry could not be read) is tried again this much
// later unless a change wakes the scheduler first.
constexpr std::chrono::seconds kRetryPause{5};

struct Watch {
  std::string_view label;
  std::string_view statement;
};

constexpr Watch kRegistryWatch{"heartbeat_module_registry",
                               "LIVE SELECT id, enabled, parent, parent_incarnation, incarnation FROM module"};
// These are the columns a pass derives its due time from: next_run_at for tasks, started_at and
// retention_days for the history deadline, and expires_at for the two refresh tables. A change to
// one of them can make the current deadline wrong, so it has to wake the scheduler.
constexpr std::array<Watch, 5> kModuleWatches{{
    {"heartbeat", "LIVE SELECT id, next_run_at FROM heartbeat"},
    {"heartbeat_history", "LIVE SELECT id, started_at FROM heartbeat_run"},
    {"heartbeat_retention", "LIVE SELECT id, retention_days FROM heartbeat_settings"},
    {"refresh_rotation_expiry", "LIVE SELECT id, expires_at FROM refresh_rotation"},
    {"refresh_revocation_expiry", "LIVE SELECT id, expires_at FROM refresh_revocation"},
}};

using Handles = std::vector<async::Task<void>>;

// Owns the live query tasks and aborts them when destroyed. It cannot be copied, since a second
// copy would abort tasks the first still relies on.
class Subscriptions {
 public:
  Subscriptions(asio::any_io_executor ex, std::shared_ptr<async::Notifier> wake, live::LiveTimings timings)
      : ex_(std::move(ex)), wake_(std::move(wake)), timings_(std::move(timings)) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() { stop_all(); }

  async::Task<void> watch(const config::EnvConfig& where, const Watch& w) {
    return live::live_task_spawn(ex_, where, kService,
                                 live::LiveSubscription{std::string(w.statement), kDebounce, w.label, wake_}, true,
                                 timings_);
  }

  // Kept apart from the module subscriptions because it does not depend on a pass having
  // succeeded: a registry change can cut the retry pause short even when the very first pass
  // failed.
  void start_registry(const config::EnvConfig& config) {
    registry_ = watch(db::with_namespace_database(config, session::kServiceRootModule, config.surreal_database),
                      kRegistryWatch);
  }

  // Keeps the modules that stay listed running untouched, stops those no
  // longer listed and starts the new ones.
  void follow(const std::vector<config::EnvConfig>& listed) {
    // The map folds duplicate listings into one entry per key. Its pointers lead into `listed`, so
    // they must not be kept beyond this call. With a and b running and b and c listed, a is
    // aborted, b is left alone and c gets its five subscriptions.
    std::map<std::string, const config::EnvConfig*> wanted;
    for (const auto& module : listed) wanted[module_connection_key(module)] = &module;
    for (auto it = modules_.begin(); it != modules_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      for (const auto& task : it->second) task.abort();
      // erase returns the entry after the removed one, so the iterator must not be advanced again
      // here.
      it = modules_.erase(it);
    }
    for (const auto& [key, module] : wanted) {
      if (modules_.contains(key)) continue;
      Handles handles;
      for (const auto& w : kModuleWatches) handles.push_back(watch(*module, w));
      modules_.emplace(key, std::move(handles));
    }
  }

  // May run twice, at the end of the scheduler and again from the destructor: the map is emptied
  // and the registry handle reset, so the second call finds nothing to abort.
  void stop_all() {
    for (auto& [key, handles] : modules_) {
      for (const auto& task : handles) task.abort();
    }
    modules_.clear();
    if (registry_.valid()) registry_.abort();
    registry_ = {};
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<async::Notifier> wake_;
  live::LiveTimings timings_;
  async::Task<void> registry_;
  std::map<std::string, Handles> modules_;
};

// The steady-clock instant of a unix second, read against the wall clock
// now; none when the steady clock cannot hold it.
std::optional<async::Clock::time_point> due_deadline(std::int64_t due_unix) {
  const auto now_wall = std::chrono::system_clock::now();
  const auto now_steady = async::Clock::now();
  const auto due = std::chrono::sys_seconds(std::chrono::seconds(due_unix < 0 ? 0 : due_unix));
  // A due time already reached becomes a deadline of now, so the next wait ends at once. At wall
  // time 1000, due 990 gives now and due 1030 gives 30 seconds from now.
  if (due <= now_wall) return now_steady;
  const auto delay = std::chrono::duration_cast<async::Clock::duration>(due - now_wall);
  if (delay > async::Clock::time_point::max() - now_steady) return std::nullopt;
  return now_steady + delay;
}

// Waits for `stop`, a wake or the deadline (none: no timer). True when
// `stop` ended the wait.
asio::awaitable<bool> wait_for_next(const async::StopSignal& stop, async::Notifier& wake,
                                    std::optional<async::Clock::time_point> deadline) {
  std::vector<asio::awaitable<void>> waits;
  // stop has to stay first, because the result is decided by index 0. Without a deadline only stop
  // or a wake can end the wait.
  waits.push_back(stop.wait());
  waits.push_back(wake.notified());
  if (deadline) waits.push_back(async::sleep_until(*deadline));
  auto first = async::select(std::move(waits));
  const auto winner = co_await std::move(first);
  co_return winner == 0;
}

}  // namespace

std::string module_connection_key(const config::EnvConfig& module) {
  return module.surreal_namespace + ":" + module.surreal_database;
}

asio::awaitable<void> heartbeat_scheduler(config::EnvConfig config, async::StopSignal stop, SchedulerOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // Held in this coroutine's frame because passes, and the runs inside them, only receive a
  // pointer to it. Each pass is awaited to its end, so the pointer stays valid for all of them.
  const StartBotWake start_bot_wake = options.start_bot_wake ? std::move(options.start_bot_wake) : bot_wake_factory();
  const StartBotWake* wake_starter = &start_bot_wake;
  auto heartbeat_wake = std::make_shared<async::Notifier>();
  Subscriptions subscriptions(ex, heartbeat_wake, options.live_timings);
  subscriptions.start_registry(config);

  while (!stop.fired()) {
    // A pass is never cut short by stop: it ends, then the loop looks.
    auto passing = run_heartbeat_pass(config, wake_starter);
    auto pass = co_await std::move(passing);
    if (options.on_pass) options.on_pass(pass);
    // Starts empty on every round, so an old deadline is not carried over. A successful pass with
    // nothing due leaves it empty, and the scheduler then sleeps until a change or stop.
    std::optional<async::Clock::time_point> deadline;
    if (!pass) {
      log::warn(kSchedulerTarget, "heartbeat pass failed", {{"error", pass.error().text()}});
      deadline = async::Clock::now() + kRetryPause;
    } else {
      subscriptions.follow(pass->module_connections);
      if (pass->next_due_unix) deadline = due_deadline(*pass->next_due_unix);
    }
    auto waiting = wait_for_next(stop, *heartbeat_wake, deadline);
    const bool stopped = co_await std::move(waiting);
    if (stopped) break;
  }
  subscriptions.stop_all();
}

// Runs with default options, so no pass callback is set and bot wakes come from
// bot_wake_factory(). The task handle is dropped, which leaves `stop` as the way to end the
// scheduler.
void spawn_heartbeat_scheduler(const asio::any_io_executor& ex, config::EnvConfig config, async::StopSignal stop) {
  auto detached = async::spawn(ex, heartbeat_scheduler(std::move(config), std::move(stop)));
  (void)detached;
}

}  // namespace kavro::heartbeat
