// A stop of the watcher at any point of its first passes ends it cleanly
// (status 0, no signal): right after its start, while its full pass captures
// the module (the capture runs on a thread of its own, which the stop leaves
// to end), while the full pass writes and a note is heard beside it, and
// while the database is away with a note heard and not landed. The next
// start takes up what was heard, and the last one leaves every file with
// its row. The front keeps its data on disk, so it can be restarted.

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"
#include "working_watcher.hpp"

namespace kavro::test::watcher_stop {
namespace {

namespace stdfs = std::filesystem;

// Notes large enough that a capture of the module lasts a good while, so a
// stop during it is met reliably, and few enough that a full pass over them
// stays short.
constexpr int kNotes = 1500;
constexpr std::size_t kNoteFiller = 32 * 1024;
constexpr std::string_view kWholeApply = " incremental=false";

const bool kLastingStorage = [] {
  static const TempDir storage;
  use_db_front_storage(stack_storage(storage.path() / "db"));
  return true;
}();

std::size_t row_count(const WatcherWorld& world) {
  return expect_ok(root_sql(world.module, "RETURN count(SELECT id FROM repo_node);")).back().get<std::size_t>();
}

// An import of the capture is under way in the module's private store.
bool importing(const stdfs::path& files) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(files / ".kavro/dedidiv-git/objects/pack", ec)) {
    if (entry.path().filename().string().starts_with("tmp_")) return true;
  }
  return false;
}

// Waits, for as long as the watcher keeps working, until `reached` holds;
// false once the watcher ended or (against a hang) kWorkLimit passed: a
// capture of the notes takes minutes on two loaded cores.
bool wait_until(WorkingWatcher& watcher, const std::function<bool()>& reached) {
  const auto give_up = std::chrono::steady_clock::now() + kWorkLimit;
  while (!reached()) {
    if (watcher->ended() || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The first line of the full pass's own writes (the passes beside it apply
// by path).
bool whole_apply_logged(WorkingWatcher& watcher) {
  const auto log = watcher->output();
  for (auto at = log.find("MODULE_REPO_APPLYING"); at != std::string::npos;
       at = log.find("MODULE_REPO_APPLYING", at + 1)) {
    if (std::string_view(log).substr(at, log.find('\n', at) - at).find(kWholeApply) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

TEST(WatcherStopTest, AStopAnywhereInTheFirstPassesEndsCleanlyAndKeepsWhatWasHeard) {
  ASSERT_TRUE(kLastingStorage);
  auto world = make_watcher_world("stop");
  const auto files = world->module_root->path() / "system" / "modules" / "alpha";
  for (int i = 0; i < kNotes; ++i) {
    write_file(files / fmt::format("notes/d{:02}/n{:05}.md", i / 100, i),
               fmt::format("# Note {}\n\n", i) + std::string(kNoteFiller, 'x') + "\n");
  }
  write_file(files / "heard/kept.md", "kept\n");

  // Each point is reached on a watcher that has just started on the module,
  // whose acknowledged tree no full pass has written yet: every start
  // begins with a full pass and its capture.
  struct StopPoint {
    const char* name;
    std::function<bool(WorkingWatcher&)> reach;
  };
  const StopPoint points[] = {
      {"right after its start", [](WorkingWatcher& w) { return w->wait_for_after(0, " info ", kWorkLimit); }},
      {"during the capture", [&](WorkingWatcher& w) { return wait_until(w, [&] { return importing(files); }); }},
      {"during the capture, a second time",
       [&](WorkingWatcher& w) { return wait_until(w, [&] { return importing(files); }); }},
      {"while the full pass writes, with a note heard beside it",
       [&](WorkingWatcher& w) {
         if (!wait_until(w, [&] { return whole_apply_logged(w); })) return false;
         write_file(files / "heard/during.md", "written during the full pass\n");
         return true;
       }},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    WorkingWatcher watcher(*world);
    ASSERT_TRUE(point.reach(watcher)) << watcher->output();
    watcher->signal(SIGTERM);
    EXPECT_EQ(watcher->wait_exit(), 0) << watcher->output();
  }

  {
    // While the database is away, with a note heard and refused by a pass:
    // the stop puts it in the module's journal.
    SCOPED_TRACE("while the database is away");
    WorkingWatcher watcher(*world);
    ASSERT_TRUE(wait_until(watcher, [&] { return importing(files); })) << watcher->output();
    bool heard = false;
    restart_db_front(
        [&] {
          const auto before = watcher->output().size();
          write_file(files / "heard/away.md", "written while the database was away\n");
          heard = watcher->wait_for_after(before, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", std::chrono::seconds(120));
          watcher->signal(SIGTERM);
        },
        SIGKILL);
    ASSERT_TRUE(heard) << watcher->output();
    EXPECT_EQ(watcher->wait_exit(), 0) << watcher->output();
  }

  // The next start resumes what the stop kept, and leaves every file with
  // its row.
  WorkingWatcher last(*world);
  const auto reconciled = last.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
  ASSERT_TRUE(reconciled.found) << reconciled.cause << "\n" << last->output();
  EXPECT_NE(last->output().find("MODULE_REPO_HEARD_RESUMED module=alpha@" + world->incarnation), std::string::npos)
      << last->output();
  EXPECT_EQ(row_count(*world), module_files_of(files).size());
  const auto bodies = expect_ok(root_sql(world->module, R"(
      SELECT fn::grant_path(dir, name, file_type) AS path,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node WHERE dir = 'heard/'
          ORDER BY path;)"))
                          .back();
  ASSERT_EQ(bodies.size(), 3u) << bodies.dump();
  EXPECT_EQ(bodies[0]["path"], "heard/away.md");
  EXPECT_EQ(bodies[0]["body"], "written while the database was away\n");
  EXPECT_EQ(bodies[1]["path"], "heard/during.md");
  EXPECT_EQ(bodies[1]["body"], "written during the full pass\n");
  EXPECT_EQ(bodies[2]["path"], "heard/kept.md");
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait_exit(), 0) << last->output();
}

}  // namespace
}  // namespace kavro::test::watcher_stop
