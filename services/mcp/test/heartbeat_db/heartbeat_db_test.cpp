// Heartbeat runs, passes and the scheduler against the database front with
// the kernel schema, in the root module's database of a stage of their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "async/stop_signal.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "heartbeat/execution.hpp"
#include "heartbeat/heartbeat_pass.hpp"
#include "heartbeat/heartbeat_scheduler.hpp"
#include "kernel_fixture.hpp"
#include "password_hash.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::heartbeat {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;
using test::TestDatabase;

// A bot wake that records what it was asked and answers as told.
struct RecordingWake {
  std::mutex mutex;
  std::vector<BotWakeRequest> requests;
  HeartbeatOutcome reply;
};

asio::awaitable<HeartbeatOutcome> recorded_wake(std::shared_ptr<RecordingWake> wake, BotWakeRequest request) {
  std::lock_guard lock(wake->mutex);
  wake->requests.push_back(std::move(request));
  co_return wake->reply;
}

StartBotWake recording_starter(const std::shared_ptr<RecordingWake>& wake) {
  return [wake](BotWakeRequest request) { return recorded_wake(wake, std::move(request)); };
}

class HeartbeatDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    where_ = TestDatabase{"root", "hb" + std::to_string(counter.fetch_add(1))};
    test::define_strict_database(where_);
    test::load_kernel(where_, module_root_.path());
    root("CREATE module:root SET name = 'Root', key = 'root';");
    root("DEFINE TABLE probe SCHEMALESS PERMISSIONS FULL;");
    for (const auto& [key, extra] :
         {std::pair{"person", ""}, std::pair{"boss", ", is_admin = true"}, std::pair{"gone", ", enabled = false"}}) {
      root(std::string("CREATE type::record('user', '") + key + "') SET email = '" + key +
           "@example.com', password_hash = " + test::quick_password_hash_sql("long-password") + ", kind = 'person'" +
           extra + " RETURN NONE;");
    }
    config_ = test::test_env_config(where_, module_root_.path().string());
  }

  njson root(std::string_view sql) { return test::expect_ok(test::root_sql(where_, sql)); }
  njson root_value(std::string_view sql) { return root(sql).back(); }

  // A heartbeat that is due now (the scheduling event puts a new one an
  // interval ahead, so it is moved back afterwards).
  void due_heartbeat(std::string_view key, std::string_view fields) {
    root("CREATE type::record('heartbeat', '" + std::string(key) + "') SET path = 'system/heartbeats/" +
         std::string(key) + ".md', " + std::string(fields) + ";");
    root("UPDATE type::record('heartbeat', '" + std::string(key) + "') SET next_run_at = time::now() - 1s;");
  }

  njson run_row(std::string_view key) {
    return root_value(
        "RETURN (SELECT status, result, error, condition FROM heartbeat_run WHERE heartbeat = "
        "type::record('heartbeat', '" +
        std::string(key) + "'))[0];");
  }

  HeartbeatPassOutcome pass(const StartBotWake* wake) {
    auto outcome = test::run(run_heartbeat_pass(config_, wake));
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text());
    return outcome ? std::move(*outcome) : HeartbeatPassOutcome{};
  }

  TestDatabase where_;
  test::TempDir module_root_;
  config::EnvConfig config_;
};

TEST_F(HeartbeatDbTest, DueHeartbeatsRunAsTheirAccountAndRecordTheOutcome) {
  due_heartbeat("writes",
                "run_as = 'user:person', timeout = '30s', "
                "condition_sql = 'LET $n = 0; RETURN $n + 1 -- holds', "
                "action_sql = 'CREATE probe:written SET who = $auth RETURN NONE; # done'");
  due_heartbeat("let_only",
                "run_as = 'user:person', condition_sql = 'LET $n = 1; RETURN 0;', action_sql = "
                "'CREATE probe:never'");
  due_heartbeat("disabled", "run_as = 'user:gone', action_sql = 'CREATE probe:never'");
  due_heartbeat("nobody", "action_sql = 'CREATE probe:never'");
  due_heartbeat("returns", "run_as = 'user:boss', action_sql = 'RETURN { a: 1, b: [true] }'");
  due_heartbeat("too_slow", "run_as = 'user:person', timeout = '1ms', action_sql = 'RETURN sleep(50ms)'");
  // Without a wake of the test's own the service wakes the bot itself; this
  // world has no module registry to admit the account with.
  due_heartbeat("unknown_bot", "run_as = 'user:person', bot = 'Scribe', instruction = 'tidy'");

  const auto outcome = pass(nullptr);
  ASSERT_EQ(outcome.module_connections.size(), 1u);
  EXPECT_EQ(outcome.module_connections[0].surreal_namespace, "root");
  EXPECT_EQ(outcome.module_connections[0].surreal_database, where_.db);
  // Every heartbeat was rescheduled an hour ahead.
  ASSERT_TRUE(outcome.next_due_unix.has_value());
  EXPECT_GT(*outcome.next_due_unix, root_value("RETURN time::unix(time::now());").get<long long>() + 3000);

  // The row the action created carries the run_as account as its $auth.
  EXPECT_EQ(root_value("RETURN <string> (SELECT VALUE who FROM ONLY probe:written);"), "user:person");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM probe:never);"), 0);

  struct Case {
    std::string_view key;
    njson want;
  };
  const std::vector<Case> cases{
      {"writes", {{"status", "ok"}, {"condition", true}, {"result", "[]"}}},
      {"let_only", {{"status", "skipped"}, {"condition", false}}},
      {"disabled", {{"status", "error"}, {"error", "heartbeat run_as account is not enabled"}}},
      {"nobody", {{"status", "error"}, {"error", "heartbeat run_as account is not enabled"}}},
      {"returns", {{"status", "ok"}, {"result", R"({"a":1,"b":[true]})"}}},
      {"unknown_bot",
       {{"status", "error"}, {"error", "heartbeat bot admission: module admission failed for this request"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(run_row(c.key), c.want);
  }
  const auto slow = run_row("too_slow");
  EXPECT_EQ(slow["status"], "timeout") << slow.dump();
  EXPECT_NE(slow["error"].get<std::string>().find("timeout"), std::string::npos) << slow.dump();

  // Every claim ended with its finish.
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM heartbeat_task);"), 0);
}

// Whatever a statement starts with, the database stops it at the heartbeat's
// timeout; a clause of its own is kept; an action records its last value.
TEST_F(HeartbeatDbTest, EveryStatementStopsAtTheTimeoutAndTheActionRecordsItsLastValue) {
  const std::vector<std::pair<std::string_view, std::string_view>> slow{
      {"slow_let", "LET $x = sleep(3s); RETURN $x"},
      {"slow_if", "IF true { sleep(3s) }"},
      {"slow_for", "FOR $i IN [1] { sleep(3s) }"},
      {"slow_call", "sleep(3s)"},
      {"slow_own_timeout", "SELECT * FROM [sleep(3s)] TIMEOUT 1m"},
  };
  for (const auto& [key, action] : slow) {
    due_heartbeat(key, "run_as = 'user:person', timeout = '200ms', action_sql = '" + std::string(action) + "'");
  }
  due_heartbeat("own_timeout",
                "run_as = 'user:person', timeout = '30s', action_sql = 'SELECT VALUE 7 FROM [0] "
                "TIMEOUT 1m'");
  due_heartbeat("let_then_create",
                "run_as = 'user:person', action_sql = 'LET $v = 2; CREATE probe:last SET v = "
                "$v RETURN VALUE v'");
  due_heartbeat("let_then_return",
                "run_as = 'user:person', condition_sql = 'LET $go = true; $go', "
                "action_sql = 'LET $a = 1; RETURN $a + 1'");
  // A parse error is an error, wherever the database finds it.
  due_heartbeat("misspelt", "run_as = 'user:person', action_sql = 'SELECT * FORM probe'");
  due_heartbeat("cut_short", "run_as = 'user:person', action_sql = 'SELECT * FROM probe WHERE'");
  (void)pass(nullptr);

  for (const auto& [key, action] : slow) {
    SCOPED_TRACE(key);
    const auto row = run_row(key);
    EXPECT_EQ(row["status"], "timeout") << row.dump();
  }
  EXPECT_EQ(run_row("own_timeout"), (njson{{"status", "ok"}, {"result", "[7]"}}));
  EXPECT_EQ(run_row("let_then_create"), (njson{{"status", "ok"}, {"result", "[2]"}}));
  EXPECT_EQ(run_row("let_then_return"), (njson{{"status", "ok"}, {"condition", true}, {"result", "2"}}));
  for (const auto* key : {"misspelt", "cut_short"}) {
    SCOPED_TRACE(key);
    const auto row = run_row(key);
    EXPECT_EQ(row["status"], "error") << row.dump();
    EXPECT_NE(row["error"].get<std::string>().find("Parse error"), std::string::npos) << row.dump();
  }
}

// The root comes first in the module list; its slow heartbeat must not keep
// the child's from running until it ends.
TEST_F(HeartbeatDbTest, AModulesSlowHeartbeatDoesNotHoldUpAnotherModule) {
  const TestDatabase child{"hbchild", where_.db};
  const test::TempDir child_root;
  test::define_strict_database(child);
  test::load_kernel(child, child_root.path());
  const auto in_child = [&child](const std::string& sql) { return test::expect_ok(test::root_sql(child, sql)); };
  in_child("DEFINE TABLE probe SCHEMALESS PERMISSIONS FULL;");
  in_child("CREATE user:person SET email = 'person@example.com', password_hash = " +
           test::quick_password_hash_sql("long-password") + ", kind = 'person' RETURN NONE;");
  in_child(
      "CREATE heartbeat:quick SET path = 'system/heartbeats/quick.md', run_as = 'user:person', "
      "action_sql = 'RETURN 1';");
  in_child("UPDATE heartbeat:quick SET next_run_at = time::now() - 1s;");
  root(
      "CREATE module:hbchild SET name = 'Child', key = 'hbchild', parent = module:root, "
      "parent_incarnation = (SELECT VALUE incarnation FROM ONLY module:root);");
  // Long enough that the child's run ends first on a loaded machine too.
  due_heartbeat("slow", "run_as = 'user:person', timeout = '60s', action_sql = 'sleep(10s)'");

  const auto outcome = pass(nullptr);
  ASSERT_EQ(outcome.module_connections.size(), 2u);
  EXPECT_EQ(outcome.module_connections[1].surreal_namespace, "hbchild");
  EXPECT_EQ(run_row("slow")["status"], "ok");
  const auto quick = in_child("RETURN (SELECT status, finished_at FROM heartbeat_run)[0];").back();
  EXPECT_EQ(quick["status"], "ok") << quick.dump();
  const auto slow_finished = root_value("RETURN (SELECT VALUE finished_at FROM heartbeat_run)[0];");
  EXPECT_EQ(
      root_value("RETURN <datetime> " + quick["finished_at"].dump() + " < <datetime> " + slow_finished.dump() + ";"),
      true)
      << quick.dump() << " " << slow_finished.dump();
}

TEST_F(HeartbeatDbTest, BotStepHandsTheRunToTheWakeAndMergesItsOutcome) {
  auto wake = std::make_shared<RecordingWake>();
  const auto starter = recording_starter(wake);
  due_heartbeat("asks",
                "run_as = 'user:person', bot = ' Scribe ', instruction = 'tidy up', "
                "action_sql = 'RETURN 5'");

  wake->reply = HeartbeatOutcome{.result = {}, .error = {}, .status = "ok", .condition = false};
  (void)pass(&starter);
  ASSERT_EQ(wake->requests.size(), 1u);
  const auto& request = wake->requests[0];
  EXPECT_EQ(request.module.surreal_namespace, "root");
  EXPECT_EQ(request.module.surreal_database, where_.db);
  EXPECT_EQ(request.run_as, "user:person");
  EXPECT_EQ(request.bot, "Scribe");
  EXPECT_EQ(request.instruction, "tidy up");
  EXPECT_EQ(request.timeout, "1h");  // the prepared text, not the statement bound
  // An "ok" wake without a result keeps the action's; the bot's condition is not the run's.
  EXPECT_EQ(run_row("asks"), (njson{{"status", "ok"}, {"result", "5"}}));
}

TEST_F(HeartbeatDbTest, ExpiryDeletesAtMostAThousandRowsAPassAndBringsTheNextPassForward) {
  const auto now = root_value("RETURN time::unix(time::now());").get<long long>();
  root("FOR $i IN 0..1500 { CREATE refresh_rotation SET successor_hash = 'h', expires_at = " +
       std::to_string(now - 10) + " + $i % 3; };");
  root("CREATE refresh_rotation:keep SET successor_hash = 'h', expires_at = " + std::to_string(now + 5000) + ";");
  root("CREATE refresh_revocation:old SET expires_at = " + std::to_string(now - 1) + ";");
  root("CREATE refresh_revocation:new SET expires_at = " + std::to_string(now + 7000) + ";");

  // Each statement of the expiry has a bound of its own (2 s); on a loaded
  // machine one may pass it, and that pass changes nothing of its table and
  // says so in the log. The next pass tries again.
  const auto rotations = [&] { return root_value("RETURN count(SELECT * FROM refresh_rotation);"); };
  auto first = pass(nullptr);
  for (int i = 0; i < 20 && rotations() == 1501; ++i) first = pass(nullptr);
  EXPECT_EQ(rotations(), 501);
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM refresh_revocation;"), njson::array({"refresh_revocation:new"}));
  // The rows left over are already past, so the next pass is due at once.
  ASSERT_TRUE(first.next_due_unix.has_value());
  EXPECT_LE(*first.next_due_unix, now);

  auto second = pass(nullptr);
  for (int i = 0; i < 20 && rotations() == 501; ++i) second = pass(nullptr);
  EXPECT_EQ(root_value("RETURN SELECT VALUE id FROM refresh_rotation;"), njson::array({"refresh_rotation:keep"}));
  EXPECT_EQ(second.next_due_unix, now + 5000);
}

TEST_F(HeartbeatDbTest, ExpiryScriptRefusesARecordSession) {
  const auto token =
      test::record_signin(where_, "user", {{"email", "boss@example.com"}, {"password", "long-password"}});
  ASSERT_TRUE(token.has_value());
  const auto answer = test::token_sql(where_, *token, "LET $now = 0;" + std::string(kOperationalExpiryScript));
  EXPECT_NE(answer.body.dump().find("operational expiry requires a system session"), std::string::npos)
      << answer.body.dump();
}

// Watches the scheduler's passes from the test thread.
struct PassLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::expected<HeartbeatPassOutcome, error::LibError>> passes;

  template <class Pred>
  bool wait_for(std::chrono::seconds limit, Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(passes); });
  }
};

TEST_F(HeartbeatDbTest, SchedulerRunsAPassWhenAWatchedRowChanges) {
  auto log = std::make_shared<PassLog>();
  SchedulerOptions options;
  options.on_pass = [log](const std::expected<HeartbeatPassOutcome, error::LibError>& pass) {
    std::lock_guard lock(log->mutex);
    log->passes.push_back(pass);
    log->changed.notify_all();
  };
  asio::io_context io;
  async::StopSignal stop;
  asio::co_spawn(io, heartbeat_scheduler(config_, stop, std::move(options)), asio::detached);
  std::thread runner([&io] { io.run(); });
  // Stops the scheduler however the test ends; its run ends with it.
  struct Joiner {
    async::StopSignal& stop;
    std::thread& runner;
    ~Joiner() {
      stop.fire();
      runner.join();
    }
  } joiner{stop, runner};

  // The first pass lists the module, which starts its five subscriptions.
  EXPECT_TRUE(log->wait_for(std::chrono::seconds(120), [](const auto& passes) {
    return !passes.empty() && passes.front().has_value() && passes.front()->module_connections.size() == 1;
  }));
  // Registered live queries show in the table's information.
  for (const auto* table :
       {"module", "heartbeat", "heartbeat_run", "heartbeat_settings", "refresh_rotation", "refresh_revocation"}) {
    SCOPED_TRACE(table);
    bool live = false;
    for (int i = 0; i < 300 && !live; ++i) {
      live = !root_value(std::string("INFO FOR TABLE ") + table + ";")["lives"].empty();
      if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(live);
  }
  // A heartbeat an hour ahead: only a pass that started after the insert
  // reports its due time, and with nothing else due no timer is running.
  const auto inserted_at = root_value("RETURN time::unix(time::now());").get<long long>();
  root("CREATE heartbeat:later SET path = 'system/heartbeats/later.md', every = 1h, run_as = 'user:person';");
  EXPECT_TRUE(log->wait_for(std::chrono::seconds(120), [&](const auto& passes) {
    return passes.back().has_value() && passes.back()->next_due_unix >= inserted_at + 3500;
  }));

  // Made due, it runs on the pass its change brings.
  root(
      "UPDATE heartbeat:later SET action_sql = 'CREATE probe:scheduled SET who = $auth', "
      "next_run_at = time::now() - 1s;");
  EXPECT_TRUE(log->wait_for(std::chrono::seconds(120), [&](const auto&) {
    return !test::root_sql(where_, "SELECT * FROM heartbeat_run WHERE status = 'ok';")[0]["result"].empty();
  }));
  EXPECT_EQ(root_value("RETURN <string> (SELECT VALUE who FROM ONLY probe:scheduled);"), "user:person");
}

}  // namespace
}  // namespace kavro::heartbeat
