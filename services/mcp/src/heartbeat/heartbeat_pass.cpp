/*
 * Works through the module databases under the service root and folds what each one reports into a
 * single next due time. run_heartbeat_pass lists the modules, then a few workers take them by
 * index from a shared counter. For each module a worker connects, sweeps old runs, claims and runs
 * due heartbeats, asks for the next task time and expires refresh rows, in that order. The due
 * time goes into the module's own slot, and the slots are merged once all workers have been
 * joined. A failure inside a module leaves its slot empty, while a failed listing ends the pass
 * with an error.
 */
#include "heartbeat/heartbeat_pass.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "db/connection.hpp"
#include "heartbeat/execution.hpp"
#include "heartbeat/run_helpers.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "sealing/sealed_claims.hpp"
#include "session/service_scope.hpp"

namespace kavro::heartbeat {

// Each table is looked up in INFO FOR DB first, so a database without it skips that part. A delete
// takes at most 1000 rows and checks expires_at again, which spares a row whose expiry moved after
// the select. Rows left over keep a past expires_at, so the returned deadline is already due and
// the next pass follows at once. The history deadline is one second past the oldest run's
// retention: started at 1000 with one day kept gives 1000 + 86400 + 1 = 87401. RETURN must stay
// last, because the caller reads the last value.
const std::string_view kOperationalExpiryScript = R"(
IF $auth != NONE { THROW 'operational expiry requires a system session'; };
LET $tables = (INFO FOR DB).tables;
IF $tables.refresh_rotation != NONE {
    LET $ids = SELECT VALUE id FROM refresh_rotation WHERE expires_at <= $now LIMIT 1000 TIMEOUT 2s;
    DELETE refresh_rotation WHERE id INSIDE $ids AND expires_at <= $now TIMEOUT 2s;
};
IF $tables.refresh_revocation != NONE {
    LET $ids = SELECT VALUE id FROM refresh_revocation WHERE expires_at <= $now LIMIT 1000 TIMEOUT 2s;
    DELETE refresh_revocation WHERE id INSIDE $ids AND expires_at <= $now TIMEOUT 2s;
};
LET $history = IF $tables.heartbeat_run != NONE {
    LET $days = <int>(fn::heartbeat_settings_values().retention_days ?? 3650);
    LET $oldest = (SELECT started_at FROM heartbeat_run ORDER BY started_at LIMIT 1 TIMEOUT 2s)[0].started_at;
    IF $oldest = NONE { NONE } ELSE { time::unix($oldest) + ($days * 86400) + 1 }
} ELSE { NONE };
LET $rotation = IF $tables.refresh_rotation != NONE {
    (SELECT expires_at FROM refresh_rotation ORDER BY expires_at LIMIT 1 TIMEOUT 2s)[0].expires_at
} ELSE { NONE };
LET $revocation = IF $tables.refresh_revocation != NONE {
    (SELECT expires_at FROM refresh_revocation ORDER BY expires_at LIMIT 1 TIMEOUT 2s)[0].expires_at
} ELSE { NONE };
RETURN { history: $history, rotation: $rotation, revocation: $revocation };
)";

namespace {

namespace asio = boost::asio;
using error::LibError;

constexpr std::string_view kSweep = "RETURN fn::heartbeat_sweep_runs();";
constexpr std::string_view kClaim = "RETURN fn::heartbeat_claim_due($worker, $limit);";
constexpr std::string_view kNextUnix = "RETURN fn::heartbeat_next_unix();";

// An empty value means no deadline, not zero, so it never wins: none and 50 give 50, 70 and 50
// give 50, and two empty values stay empty.
std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// A field the script left as NONE is not a number and is skipped. With history 87401, rotation 500
// and no revocation the result is 500.
std::optional<std::int64_t> expiry_deadline(const json::Value& deadlines) {
  std::optional<std::int64_t> out;
  for (const auto* field : {"history", "rotation", "revocation"}) {
    const json::Value* value = deadlines.find(field);
    if (value != nullptr && value->is_number()) out = earlier(out, value->as_i64());
  }
  return out;
}

// The configured database name doubles as the stage. The registry is read from the root's
// namespace at that stage, and each member's connection keeps the stage as its database and takes
// the module's address as its namespace: module "shop" at stage "dev" becomes namespace "shop",
// database "dev".
asio::awaitable<std::expected<std::vector<config::EnvConfig>, LibError>> list_heartbeat_modules(
    const config::EnvConfig& config) {
  auto stage = module::parse_address_token(config.surreal_database, "stage");
  if (!stage) co_return std::unexpected(LibError::config(stage.error().text()));
  const registry::ModuleId root{std::string(session::kServiceRootModule)};
  auto connection = co_await db::module_system_connection(config, root.text(), *stage);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto snapshot = co_await registry::read_registry_rows(root, *connection);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto ref = registry::lookup_registry_module(*snapshot, root);
  if (!ref) co_return std::unexpected(LibError::db(ref.error().text()));
  auto members = registry::collect_subtree_chains(*snapshot, *ref);
  if (!members) co_return std::unexpected(LibError::db(members.error().text()));
  std::vector<config::EnvConfig> out;
  out.reserve(members->size());
  for (const auto& member : *members) {
    out.push_back(db::with_namespace_database(config, member.module.module.text(), *stage));
  }
  co_return out;
}

asio::awaitable<std::expected<json::Value, LibError>> run_operational_expiry(const db::DbClient& service,
                                                                             std::int64_t now) {
  db::QueryBindings query(service, std::string(kOperationalExpiryScript));
  query.bind("now", now);
  auto values = co_await db::query_statements(std::move(query));
  if (!values) co_return std::unexpected(std::move(values.error()));
  // One value comes back per statement and the deadlines are in the last, so an empty list must be
  // ruled out before back() is used.
  if (values->empty() || !values->back().is_object()) {
    co_return std::unexpected(LibError::db("operational expiry returned no deadline object"));
  }
  co_return std::move(values->back());
}

asio::awaitable<std::expected<std::optional<std::int64_t>, LibError>> run_module_heartbeats(
    const db::DbClient& service, const config::EnvConfig& module, const StartBotWake* start_bot_wake) {
  // Old history does not stand in the way of due work, so a failed sweep is logged and the claim
  // still goes ahead.
  db::QueryBindings sweep(service, std::string(kSweep));
  auto swept = co_await db::query_statement(std::move(sweep));
  if (!swept) log::warn(log::kHeartbeatTarget, "heartbeat retention sweep failed", {{"error", swept.error().text()}});

  // The claim is made under this process's worker id, the same identity a release has to name.
  // Failing here ends the module's part before anything has been started.
  db::QueryBindings claim(service, std::string(kClaim));
  claim.bind("worker", heartbeat_worker_id()).bind("limit", kClaimLimit);
  auto claimed = co_await db::query_statement(std::move(claim));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));

  // The claimed runs go side by side, each on its own copy of the client and
  // its own run-as session; the module's next steps wait for all of them.
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<void>> runs;
  for (auto& task : json_text_list(*claimed)) {
    // The client, the task and the module are taken by value, so a run does not depend on this
    // loop's variables. Only start_bot_wake is a bare pointer, and its target has to outlive the
    // runs.
    auto run = run_claimed_heartbeat(service, std::move(task), module, start_bot_wake);
    runs.push_back(async::spawn(ex, std::move(run)));
  }
  for (auto& run : runs) {
    auto joined = co_await run.join();
    (void)joined;
  }

  // Asked only after every run has been joined, so the answer reflects what the runs left behind.
  // Asked earlier, it could report a time that a run was about to change.
  db::QueryBindings next_query(service, std::string(kNextUnix));
  auto next = co_await db::query_statement(std::move(next_query));
  if (!next) co_return std::unexpected(std::move(next.error()));
  const auto next_task = json_first_integer(*next);

  std::optional<std::int64_t> expiry;
  // Expiry is secondary here: when it fails, its deadline is dropped and the next task time is
  // still returned.
  auto deadlines = co_await run_operational_expiry(service, static_cast<std::int64_t>(sealing::unix_now()));
  if (deadlines) {
    expiry = expiry_deadline(*deadlines);
  } else {
    log::warn(log::kHeartbeatTarget, "operational expiry pass failed", {{"error", deadlines.error().text()}});
  }
  co_return earlier(next_task, expiry);
}

namespace {

// One module's part of a pass, from its connection to its due time; what
// goes wrong is logged and gives no due time.
asio::awaitable<std::optional<std::int64_t>> run_module_part(const config::EnvConfig& module,
                                                             const StartBotWake* start_bot_wake) {
  auto service = co_await db::connect_database(module);
  if (!service) {
    log::warn(log::kHeartbeatTarget, "heartbeat pass could not open the module",
              {{"namespace", module.surreal_namespace}, {"error", service.error().text()}});
    co_return std::nullopt;
  }
  auto due = co_await run_module_heartbeats(*service, module, start_bot_wake);
  if (!due) {
    log::warn(log::kHeartbeatTarget, "heartbeat pass failed",
              {{"namespace", module.surreal_namespace}, {"error", due.error().text()}});
    co_return std::nullopt;
  }
  co_return *due;
}

// The modules of one pass, shared by the workers that take them in turn.
struct PassWork {
  // Both vectors get their final size before the first worker starts and are not resized until all
  // have been joined. Workers hold references into modules across suspensions, and each writes a
  // different element of due, so no lock is needed.
  std::vector<config::EnvConfig> modules;
  const StartBotWake* start_bot_wake = nullptr;
  std::atomic<std::size_t> next{0};
  std::vector<std::optional<std::int64_t>> due;  // one slot per module, written by one worker
};

asio::awaitable<void> pass_worker(std::shared_ptr<PassWork> work) {
  // fetch_add gives each index to exactly one worker. With six modules and four workers, indexes 0
  // to 3 go out first, 4 and 5 go to whoever finishes next, and each worker then draws one index
  // past the end and stops, leaving the counter at 10.
  for (auto i = work->next.fetch_add(1); i < work->modules.size(); i = work->next.fetch_add(1)) {
    work->due[i] = co_await run_module_part(work->modules[i], work->start_bot_wake);
  }
}

}  // namespace

asio::awaitable<std::expected<HeartbeatPassOutcome, LibError>> run_heartbeat_pass(const config::EnvConfig& config,
                                                                                  const StartBotWake* start_bot_wake) {
  auto modules = co_await list_heartbeat_modules(config);
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  // A few modules at a time: one module's slow heartbeats hold one worker,
  // not the whole pass, and a large tree does not open every connection at
  // once.
  auto work = std::make_shared<PassWork>();
  work->modules = std::move(*modules);
  work->start_bot_wake = start_bot_wake;
  work->due.resize(work->modules.size());
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<void>> workers;
  // Two modules get two workers, and an empty list gets none, which leaves the outcome without a
  // due time.
  for (std::size_t i = 0; i < std::min(kModulesAtOnce, work->modules.size()); ++i) {
    workers.push_back(async::spawn(ex, pass_worker(work)));
  }
  for (auto& worker : workers) {
    auto joined = co_await worker.join();
    (void)joined;
  }
  HeartbeatPassOutcome outcome;
  for (const auto& due : work->due) outcome.next_due_unix = earlier(outcome.next_due_unix, due);
  // Moved out only now that no worker can still be reading it. Modules whose part failed are
  // included, so the scheduler keeps watching them and a change there can bring the next pass.
  outcome.module_connections = std::move(work->modules);
  co_return outcome;
}

}  // namespace kavro::heartbeat
