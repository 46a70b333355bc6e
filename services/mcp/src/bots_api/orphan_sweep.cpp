/*
 * Runs a periodic database sweep in a coroutine of its own. Each pass lists the modules, opens a
 * system connection to one after the other and runs one statement there, bound to the lease owners
 * that are live at that moment. Errors that come back as values are logged, so the loop goes on to
 * its next tick.
 */
#include "bots_api/orphan_sweep.hpp"

#include <utility>
#include <vector>

#include "async/task.hpp"
#include "bot_rows/turn_records.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "heartbeat/heartbeat_pass.hpp"
#include "log/logger.hpp"

namespace kavro::bots_api {
namespace {

constexpr std::string_view kBotsApiLog = "kavro_mcp::bots_api";
constexpr std::string_view kSubstrateLog = "kavro_lib::module_substrate";

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void warn_sweep(std::string_view target, std::string_view message, std::string_view key, const std::string& value,
                const std::string& error) {
  if (key.empty()) {
    log::warn(target, message, {{"error", error}});
  } else {
    log::warn(target, message, {{key, value}, {"error", error}});
  }
}

}  // namespace

// Holds `config` by reference across its suspensions, so the caller must keep it alive until the
// pass ends; the loop below passes the copy in its own frame.
boost::asio::awaitable<void> sweep_orphan_turns_once(const config::EnvConfig& config) {
  auto modules = co_await heartbeat::list_heartbeat_modules(config);
  if (!modules) {
    warn_sweep(kBotsApiLog, "orphan bot turn sweep failed", "", "", modules.error().text());
    co_return;
  }
  for (const auto& module : *modules) {
    auto system = co_await db::module_system_connection(module, module.surreal_namespace, module.surreal_database);
    if (!system) {
      warn_sweep(kSubstrateLog, "orphan bot turn sweep could not open the module", "module", module.surreal_namespace,
                 system.error().text());
      continue;
    }
    // Read per module: a drive that ended meanwhile is an orphan again.
    std::vector<json::Value> alive;
    for (auto& owner : bot_rows::live_drive_owners()) alive.push_back(json::Value::string(std::move(owner)));
    auto swept = co_await db::query_statement(
        db::QueryBindings(*system, std::string(kSweepSql)).bind("alive", json::Value::array(std::move(alive))));
    // A failed statement is not repeated here; the module gets its next chance with the next pass.
    if (!swept) {
      warn_sweep(kSubstrateLog, "orphan bot turn sweep failed", "namespace", module.surreal_namespace,
                 swept.error().text());
    }
  }
}

boost::asio::awaitable<void> orphan_turn_sweep(config::EnvConfig config, async::StopSignal stop, SweepClock clock) {
  // Each member of the clock is optional by itself: an empty `now` or `sleep` falls back to the
  // real timer.
  const auto now = [&] { return clock.now ? clock.now() : async::Clock::now(); };
  auto next = now();
  while (!stop.fired()) {
    if (now() >= next) {
      // The schedule moves on from the due time, not from the end of the pass. If the pass due at
      // 0 s ends at 40 s, the ticks of 15 s and 30 s run back to back and the loop then waits for
      // 45 s.
      co_await sweep_orphan_turns_once(config);
      // Ticks that fell due during a long pass follow at once.
      next += kSweepPeriod;
      continue;
    }
    // An awaitable can be awaited once, so both are built anew each round. What select returns is
    // not needed: the loop reads the stop signal and the clock again, and an early wake just leads
    // to another wait.
    std::vector<boost::asio::awaitable<void>> waits;
    waits.push_back(stop.wait());
    waits.push_back(clock.sleep ? clock.sleep(next - now()) : async::sleep_until(next));
    (void)co_await async::select(std::move(waits));
  }
}

void spawn_orphan_turn_sweep(const boost::asio::any_io_executor& ex, config::EnvConfig config, async::StopSignal stop) {
  // The coroutine takes its parameters by value, so its frame owns them after this function has
  // returned.
  auto detached = async::spawn_void(ex, orphan_turn_sweep(std::move(config), std::move(stop)));
  (void)detached;
}

}  // namespace kavro::bots_api
