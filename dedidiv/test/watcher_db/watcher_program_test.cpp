#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"
#include "watcher_world.hpp"

namespace kavro::test {
namespace {

const std::string kProgram = KAVRO_DEDIDIV_PROGRAM;

TEST(WatcherProgramTest, AdmitsTheModuleReconcilesOnRequestAndStopsOnSigterm) {
  auto world = make_watcher_world("watch");
  // Work an earlier watcher left active, and work nobody claimed yet.
  expect_ok(root_sql(world->module, R"(
    CREATE conversion_request:stale SET node = repo_node:one, path = 'one.pdf', operation = 'local_ocr',
      state = 'processing', attempt = 1, expires_at = time::now() + 1m;
  )"));

  ServiceProcess watcher(kProgram, {}, world->environment({{"KAVRO_LOG", "kavro_dedidiv=info,live_waker=info,warn"}}),
                         world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  EXPECT_NE(watcher.output().find("MODULE_REPO_PASS_STARTED selected=1 targets=1"), std::string::npos);
  ASSERT_TRUE(watcher.wait_for("reason=startup")) << watcher.output();
  EXPECT_NE(watcher.output().find("pass_ok=true reconciled=1"), std::string::npos) << watcher.output();
  // The module's session (signed in as its DEDIDIV principal) interrupted
  // the conversion an earlier watcher left active.
  EXPECT_EQ(expect_ok(root_sql(world->module, "RETURN conversion_request:stale.state;")).back(), "interrupted");

  // A reconciliation request wakes an event pass once the live query is armed.
  ASSERT_TRUE(watcher.wait_for("live waker armed service=required-watcher-reconciliation")) << watcher.output();
  EXPECT_EQ(watcher.output().find("reason=event"), std::string::npos) << watcher.output();
  expect_ok(root_sql(world->module, "UPSERT repo_reconciliation_request:membership SET repair = false;"));
  ASSERT_TRUE(watcher.wait_for("reason=event")) << watcher.output();

  // A registry change asks for a full pass; with a new module among the
  // targets it becomes a pass over the dirty modules only, and the new one.
  // The module is enabled as a placement enables one: by a program's bound
  // transaction, which the watcher hears of as of any other write.
  ASSERT_TRUE(watcher.wait_for("live waker armed service=required-watcher-registry")) << watcher.output();
  const TestDatabase beta{"beta", world->stage};
  define_strict_database(beta);
  expect_ok(root_sql(world->registry,
                     "CREATE module:beta SET name = 'Beta', key = 'beta', parent = module:alpha, enabled = false;"));
  const auto registry = connect_test_client(world->registry);
  auto enabled = run(db::query_statements(
      db::QueryBindings(registry,
                        "\nBEGIN TRANSACTION;\nUPDATE ONLY type::record('module', $child_id) SET enabled = true;\n"
                        "COMMIT TRANSACTION;\n")
          .bind("child_id", "beta")));
  ASSERT_TRUE(enabled.has_value()) << enabled.error().text();
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_PASS_STARTED selected=2 targets=0")) << watcher.output();

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
  // Plain lines for a journal: no colour codes, and nothing said at the stop.
  EXPECT_EQ(watcher.output().find("\x1b["), std::string::npos);  // absence-marker: structural (an escape byte)
  EXPECT_EQ(watcher.output().find("Error"), std::string::npos)
      << watcher.output();  // absence-marker: structural (log levels)
}

TEST(WatcherProgramTest, AFileChangeMarksTheModuleAndRunsAnEventPass) {
  auto world = make_watcher_world("files");
  const auto repo = world->module_root->path() / "system" / "modules" / "alpha";
  std::filesystem::create_directories(repo / "docs");
  ServiceProcess watcher(
      kProgram, {}, world->environment({{"KAVRO_LOG", "kavro_dedidiv=info,kavro_lib::repo_commit::events=info,warn"}}),
      world->module_root->path().string());
  // The startup pass registers the module's watches before it ends.
  ASSERT_TRUE(watcher.wait_for("reason=startup")) << watcher.output();
  EXPECT_NE(watcher.output().find("pass_ok=true reconciled=1"), std::string::npos) << watcher.output();
  EXPECT_EQ(watcher.output().find("reason=event"), std::string::npos) << watcher.output();

  auto before = watcher.output().size();
  std::ofstream(repo / "docs" / "n.md") << "x\n";
  ASSERT_TRUE(watcher.wait_for_after(before, "MODULE_REPO_FILESYSTEM_EVENT kind=create rescan=false"))
      << watcher.output();
  // Only the marked module, reconciled from its changed paths.
  ASSERT_TRUE(watcher.wait_for_after(before, "MODULE_REPO_PASS_STARTED selected=1 targets=1")) << watcher.output();
  ASSERT_TRUE(watcher.wait_for_after(before, "reason=event")) << watcher.output();
  EXPECT_NE(watcher.output().find("pass_ok=true reconciled=1", before), std::string::npos) << watcher.output();

  // A folder made after the start is watched once its pass refreshed it.
  before = watcher.output().size();
  std::filesystem::create_directories(repo / "notes");
  ASSERT_TRUE(watcher.wait_for_after(before, "reason=event")) << watcher.output();
  before = watcher.output().size();
  std::ofstream(repo / "notes" / "a.md") << "a\n";
  ASSERT_TRUE(watcher.wait_for_after(before, "reason=event")) << watcher.output();
  EXPECT_EQ(watcher.output().find("MODULE_REPO_RECONCILE_FAILED"), std::string::npos) << watcher.output();

  // Another folder in the repository's place: the old watches still report
  // (they hold the moved folder), but cannot be refreshed against the new
  // one; the failed pass is retried in full with new watches.
  before = watcher.output().size();
  std::filesystem::rename(repo, repo.parent_path() / "alpha-old");
  std::filesystem::create_directories(repo);
  std::ofstream(repo.parent_path() / "alpha-old" / "notes" / "b.md") << "b\n";
  ASSERT_TRUE(watcher.wait_for_after(before, "watched root changed; full repair required")) << watcher.output();
  before = watcher.output().size();
  ASSERT_TRUE(watcher.wait_for_after(before, "pass_ok=true reconciled=1")) << watcher.output();
  before = watcher.output().size();
  std::ofstream(repo / "c.md") << "c\n";
  ASSERT_TRUE(watcher.wait_for_after(before, "reason=event")) << watcher.output();

  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

TEST(WatcherProgramTest, DefaultLogFilterAndFreshRequestsLeftAlone) {
  auto world = make_watcher_world("quiet");
  // Nobody claimed this one yet: the worker's, not the clean-up's. It names
  // no requester, so the worker fails it rather than interrupting it.
  expect_ok(root_sql(world->module, R"(
    CREATE conversion_request:fresh SET node = repo_node:two, path = 'two.pdf', operation = 'local_ocr',
      state = 'pending', attempt = 1, expires_at = time::now() + 1m;
  )"));
  // A malformed filter counts as none: the watcher's info lines, nothing
  // below warn of the shared library.
  ServiceProcess watcher(kProgram, {}, world->environment({{"KAVRO_LOG", "live_waker=loud"}}),
                         world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  ASSERT_TRUE(watcher.wait_for("reason=startup")) << watcher.output();
  std::string state = "pending";
  for (int i = 0; i < 1200 && state == "pending"; ++i) {
    state = expect_ok(root_sql(world->module, "RETURN conversion_request:fresh.state;")).back();
    if (state == "pending") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "failed");
  watcher.signal(SIGINT);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
  EXPECT_EQ(watcher.output().find("live waker armed"), std::string::npos) << watcher.output();
}

TEST(WatcherProgramTest, AFailedPassIsRetriedUntilItSucceeds) {
  auto world = make_watcher_world("retry");
  world->remove_principal();
  ServiceProcess watcher(kProgram, {}, world->environment(), world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_RECONCILE_FAILED")) << watcher.output();
  EXPECT_NE(watcher.output().find("has no exact DEDIDIV service principal\" module=alpha@" + world->incarnation),
            std::string::npos)
      << watcher.output();
  ASSERT_TRUE(watcher.wait_for("reason=startup elapsed_ms=")) << watcher.output();
  EXPECT_NE(watcher.output().find("pass_ok=false reconciled=0"), std::string::npos);
  ASSERT_TRUE(watcher.wait_for("reason=retry")) << watcher.output();
  EXPECT_EQ(watcher.output().find("MODULE_REPO_SUBTREE_RECONCILED"), std::string::npos);

  world->place_principal(true);
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

// The filter its environment file sets, with none in its environment, is
// the watcher's from its first line: a module's reconciliation, said at the
// debug level before the pass says it reconciled the subtree, is in its log.
TEST(WatcherProgramTest, TheEnvironmentFilesLogFilterIsTheFilterFromTheStart) {
  auto world = make_watcher_world("watchlog");
  const auto file = world->module_root->path() / "watcher.env";
  std::ofstream(file) << "# the operator's settings\nKAVRO_LOG=kavro_dedidiv=debug,warn\n";
  ServiceProcess watcher(kProgram, {}, world->environment({{"KAVRO_ENV_FILE", file.string()}}),
                         world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  EXPECT_NE(watcher.output().find("MODULE_REPO_RECONCILED module="), std::string::npos) << watcher.output();
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

TEST(WatcherProgramTest, BadSettingsStopTheStartWithStatusOne) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  TempDir cwd;
  const auto& front = db_front();
  const std::map<std::string, std::string> good{
      {"KAVRO_ENV_FILE", (cwd.path() / "absent.env").string()},
      {"KAVRO_CUSTOMER", "acme"},
      {"MODULE_ROOT", cwd.path().string()},
      {"SURREAL_USER", front.user},
      {"SURREAL_PASS", front.pass},
      {"SURREAL_ENDPOINT", front.endpoint},
      {"SURREAL_NAMESPACE", "alpha"},
      {"SURREAL_DATABASE", "stage"},
  };
  auto with = [&](std::string key, std::optional<std::string> value) {
    auto env = good;
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
    return env;
  };
  const std::vector<Case> cases = {
      {"an upper-case stage", with("SURREAL_DATABASE", "Stage"), "Error: config: invalid stage address `Stage`\n"},
      {"a stage of 65 characters", with("SURREAL_DATABASE", std::string(65, 's')),
       "Error: config: invalid stage address `" + std::string(65, 's') + "`\n"},
      {"a missing endpoint", with("SURREAL_ENDPOINT", std::nullopt),
       "Error: load required watcher configuration: config: missing required environment variable "
       "SURREAL_ENDPOINT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess watcher(kProgram, {}, c.env, cwd.path().string());
    EXPECT_EQ(watcher.wait_exit(), 1);
    EXPECT_EQ(watcher.output(), c.want);
  }
}

}  // namespace
}  // namespace kavro::test
