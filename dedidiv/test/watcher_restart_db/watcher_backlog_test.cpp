// A backlog the watcher heard while the database front was down (many notes
// written one by one, or a folder of them moved in whole), then a note
// written once the recovery's full pass has begun: the note's row comes
// while most of the backlog still has none, so it was not queued behind a
// bulk it did not cause; then the backlog lands whole too. The rows are
// counted when the note's row is first seen, so what is judged is the
// order the watcher landed them in, not how long it took.

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"
#include "working_watcher.hpp"

namespace kavro::test::watcher_backlog {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kFullPass = " pass=full";

const bool kLastingStorage = [] {
  static const TempDir storage;
  use_db_front_storage(stack_storage(storage.path() / "db"));
  return true;
}();

std::size_t rows_in(const WatcherWorld& world, std::string_view prefix) {
  return expect_ok(root_sql(world.module, fmt::format("RETURN count(SELECT id FROM repo_node WHERE "
                                                      "string::starts_with(dir, '{}'));",
                                                      prefix)))
      .back()
      .get<std::size_t>();
}

bool has_row(const WatcherWorld& world, std::string_view dir, std::string_view name) {
  return expect_ok(root_sql(world.module, fmt::format("RETURN count(SELECT id FROM repo_node WHERE dir = '{}' AND "
                                                      "name = '{}');",
                                                      dir, name)))
             .back()
             .get<std::size_t>() == 1;
}

struct Backlog {
  const char* name;
  int notes;
  bool folder_moved_in;  // else written one by one into a watched folder
};

TEST(WatcherBacklogTest, ANoteWrittenAfterARestartLandsAheadOfTheBacklogHeardBeforeIt) {
  ASSERT_TRUE(kLastingStorage);
  const Backlog cases[] = {
      {"notes written one by one", 4000, false},
      {"a folder of notes moved in whole", 2000, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = make_watcher_world(fmt::format("backlog{}", n++));
    const auto files = world->module_root->path() / "system" / "modules" / "alpha";
    write_file(files / "bulk/kept.md", "kept\n");
    write_file(files / "fresh/kept.md", "kept\n");
    // Written into a folder the watches hold, so each note is heard as
    // itself; or prepared beside the module's files, on the same file
    // system, and heard as one new folder.
    const auto aside = world->module_root->path() / "aside";
    const auto bulk_home = c.folder_moved_in ? aside / "moved" : files / "bulk";
    WorkingWatcher watcher(*world);
    const auto projected = watcher.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
    ASSERT_TRUE(projected.found) << projected.cause << "\n" << watcher->output();

    bool heard = false;
    const auto before_restart = watcher->output().size();
    restart_db_front(
        [&] {
          for (int i = 0; i < c.notes; ++i) {
            write_file(bulk_home / fmt::format("n{:05}.md", i), fmt::format("# Note {}\n\nbulk\n", i));
          }
          if (c.folder_moved_in) stdfs::rename(aside / "moved", files / "bulk" / "moved");
          // Heard, and a pass the database, being down, refused.
          heard =
              watcher->wait_for_after(before_restart, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", std::chrono::seconds(120));
        },
        SIGKILL);
    ASSERT_TRUE(heard) << watcher->output().substr(before_restart);
    const auto back = watcher->output().size();
    const auto started = watcher.wait_while_working(before_restart, kFullPass, back);
    ASSERT_TRUE(started.found) << started.cause << "\n" << watcher->output().substr(before_restart);
    write_file(files / "fresh/later.md", "written once the full pass had begun\n");

    // Looked at until the note has its row: the backlog's rows then.
    std::size_t bulk_then = 0;
    bool landed = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    while (!landed && !watcher->ended() && std::chrono::steady_clock::now() < give_up) {
      const auto bulk = rows_in(*world, "bulk/");
      landed = has_row(*world, "fresh/", "later");
      if (landed) bulk_then = bulk;
      if (!landed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(landed) << watcher->output().substr(before_restart);
    // kept.md and at most half the backlog had landed when the note's row came.
    EXPECT_LE(bulk_then, 1 + static_cast<std::size_t>(c.notes) / 2) << watcher->output().substr(before_restart);

    // The backlog lands whole, the paths left to the full pass among it.
    const auto whole = static_cast<std::size_t>(c.notes) + 1;
    auto bulk_rows = rows_in(*world, "bulk/");
    while (bulk_rows < whole && !watcher->ended() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      bulk_rows = rows_in(*world, "bulk/");
    }
    EXPECT_EQ(bulk_rows, whole) << watcher->output().substr(before_restart);
    // The outage's failed passes were logged before the front was back.
    EXPECT_EQ(watcher->output().find(" error kavro_dedidiv::", back), std::string::npos)
        << watcher->output().substr(back);
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait_exit(), 0) << watcher->output();
  }
}

}  // namespace
}  // namespace kavro::test::watcher_backlog
