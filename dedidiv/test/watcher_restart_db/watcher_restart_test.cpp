// The watcher across a restart of the database front: its live queries
// reconnect and arm again, and whatever was written while they were away
// is acted on without waiting for an unrelated file event. The front keeps
// its data on disk here, as the local stack's does, so it can be restarted.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"

namespace kavro::test {
namespace {

namespace stdfs = std::filesystem;

// Chosen before the front starts (before main).
const bool kLastingStorage = [] {
  static const TempDir storage;
  use_db_front_storage(stack_storage(storage.path() / "db"));
  return true;
}();

void write(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(WatcherRestartTest, RequestsWrittenWhileTheLiveQueriesWereAwayAreActedOn) {
  ASSERT_TRUE(kLastingStorage);
  auto world = make_watcher_world("restart");
  const auto files = world->module_root->path() / "system" / "modules" / "alpha";
  write(files / "a.md", "a\n");
  ServiceProcess watcher(KAVRO_DEDIDIV_PROGRAM, {}, world->environment(), world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();

  // A repair requested in the database only, right after the front is
  // back: the live query that would have told is not armed yet.
  restart_db_front(std::chrono::milliseconds(300));
  expect_ok(root_sql(world->module, "UPSERT repo_reconciliation_request:membership SET repair = true;"));

  bool repaired = false;
  // The live queries come back after their reconnect back-off, which a
  // loaded machine stretches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!repaired && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    repaired =
        expect_ok(root_sql(world->module, "RETURN repo_reconciliation_request:membership.repair;")).back() == false;
  }
  EXPECT_TRUE(repaired) << watcher.output();
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

}  // namespace
}  // namespace kavro::test
