// The watcher program killed (SIGKILL) in the middle of a large change, at
// points its own log names, and started again: whatever state the kill left
// (some batches landed, one perhaps still landing after the kill, notes
// re-spelled on disk or not), the restarted watcher converges to the disk:
// every file has a row with its text, no row lacks a file, a moved note
// keeps its id, and a note written afterwards lands.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"
#include "working_watcher.hpp"

namespace kavro::test::watcher_kill {
namespace {

namespace stdfs = std::filesystem;

// Enough notes for a move of two batches of moves and two of re-spelled
// links, which is what the points below need.
constexpr int kNotes = 1500;
const bool kLastingStorage = [] {
  static const TempDir storage;
  use_db_front_storage(stack_storage(storage.path() / "db"));
  return true;
}();

std::string note(const std::string& root, int i) { return fmt::format("{}/d{:02}/n{:05}.md", root, i / 100, i); }

// Each note links to the next, every tenth by its path, so a move
// re-spells those.
void write_notes(const stdfs::path& files, const std::string& root, int from, int to) {
  for (int i = from; i < to; ++i) {
    const auto next =
        i % 10 == 0 ? fmt::format("/{}/d{:02}/n{:05}", root, (i + 1) / 100, i + 1) : fmt::format("n{:05}", i + 1);
    write_file(files / note(root, i), fmt::format("# Note {}\n\nnext: [[{}]]\n", i, next));
  }
}

struct Row {
  std::string id;
  std::string body;
};

std::map<std::string, Row> rows(const WatcherWorld& world) {
  const auto answer = expect_ok(root_sql(world.module, R"(
      SELECT <string>id AS id, fn::grant_path(dir, name, file_type) AS path,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node;)"))
                          .back();
  std::map<std::string, Row> out;
  for (const auto& row : answer) {
    out[row["path"].get<std::string>()] =
        Row{row["id"].get<std::string>(), row["body"].is_string() ? row["body"].get<std::string>() : "NONE"};
  }
  return out;
}

using Watcher = WorkingWatcher;

// What a case does to the notes once they have landed, and the log line
// after whose appearance the watcher is killed.
struct KillCase {
  std::string name;
  std::function<void(const stdfs::path&)> change;
  std::string kill_at;
  // After the kill, the rows of two folders are removed from the database
  // (one the move had reached, one it had not), as a stuck module's were
  // found: their files can no longer be followed by id.
  bool lose_rows = false;
};

// Starts the watcher over `kNotes` notes under move/, makes the case's
// change, kills the watcher at the case's line, starts it again, and checks
// the rows against the files.
// KAVRO_KILL_CASE picks the one case of that name (the repeated runs
// docs/benchmarks.md records run one at a time); unset, every case runs.
bool picked(const KillCase& c) {
  const char* only = std::getenv("KAVRO_KILL_CASE");
  return only == nullptr || c.name == only;
}

void run_kill_case(const KillCase& c) {
  if (!picked(c)) return;
  ASSERT_TRUE(kLastingStorage);
  // A world of its own for every run, --gtest_repeat's included.
  static int runs = 0;
  auto world = make_watcher_world("kill" + std::to_string(runs++));
  const auto files = world->module_root->path() / "system" / "modules" / "alpha";
  write_notes(files, "move", 0, kNotes);
  write_file(files / "keep/index.md", "[[/move/d00/n00000]] [[/move/d14/n01499]]\n");
  std::map<std::string, std::string> ids;  // by the path under move/
  {
    Watcher first(*world);
    const auto reconciled = first.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
    ASSERT_TRUE(reconciled.found) << reconciled.cause << "\n" << first->output();
    for (const auto& [path, row] : rows(*world)) {
      if (path.starts_with("move/")) ids[path.substr(5)] = row.id;
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kNotes));
    const auto before = first->output().size();
    c.change(files);
    const auto at_point = first.wait_while_working(before, c.kill_at);
    ASSERT_TRUE(at_point.found) << at_point.cause << "\n" << first->output();
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait_exit(), 128 + SIGKILL);
  }
  const auto at_kill = rows(*world);
  std::set<std::string> lost;
  if (c.lose_rows) {
    for (const auto& [path, row] : at_kill) {
      if (path.starts_with("moved/d00/") || path.starts_with("move/d14/")) lost.insert(row.id);
    }
    expect_ok(root_sql(world->module,
                       "DELETE repo_node WHERE string::starts_with(dir, 'moved/d00/') OR "
                       "string::starts_with(dir, 'move/d14/');"));
  }

  Watcher second(*world);
  const auto restarted = second.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
  ASSERT_TRUE(restarted.found) << restarted.cause << "\n" << second->output();
  // A note written afterwards lands: the module is not stuck.
  write_file(files / "keep/after.md", "written after the restart\n");
  // Each look at the rows is followed by a wait for a pass that ends after
  // it began.
  bool landed = false;
  Watcher::WaitEnd pass;
  for (;;) {
    const auto before = second->output().size();
    landed = rows(*world).contains("keep/after.md");
    if (landed) break;
    pass = second.wait_while_working(before, "MODULE_REPO_PASS_FINISHED");
    if (!pass.found) break;
  }
  EXPECT_TRUE(landed) << pass.cause << "\n" << second->output();

  const auto on_disk = module_files_of(files);
  const auto now = rows(*world);
  std::set<std::string> row_paths;
  for (const auto& [path, row] : now) row_paths.insert(path);
  std::set<std::string> disk_paths;
  for (const auto& [path, text] : on_disk) disk_paths.insert(path);
  EXPECT_EQ(row_paths, disk_paths);
  std::size_t bodies_differ = 0;
  for (const auto& [path, text] : on_disk) {
    auto row = now.find(path);
    if (row != now.end() && row->second.body != text) ++bodies_differ;
  }
  EXPECT_EQ(bodies_differ, 0U);
  // Every note still there kept its id, wherever it went.
  std::size_t ids_lost = 0;
  for (const auto& [rest, id] : ids) {
    for (const std::string root : {"move/", "moved/"}) {
      auto row = now.find(root + rest);
      if (row != now.end() && row->second.id != id && !lost.contains(id)) ++ids_lost;
    }
  }
  EXPECT_EQ(ids_lost, 0U);
  // What a kill left is no fault of the restarted watcher's: it says so in
  // warnings, and a record it could not follow by name.
  EXPECT_EQ(second->output().find(" error kavro_dedidiv::"), std::string::npos) << second->output();
  if (c.lose_rows) {
    EXPECT_NE(second->output().find("MODULE_REPO_MOVE_NOT_FOLLOWED"), std::string::npos) << second->output();
  }
  std::size_t at_kill_old = 0;
  std::size_t at_kill_new = 0;
  for (const auto& [path, row] : at_kill) {
    at_kill_old += path.starts_with("move/") ? 1 : 0;
    at_kill_new += path.starts_with("moved/") ? 1 : 0;
  }
  std::cout << fmt::format(
      "kill-run case=\"{}\" at_kill_rows_old={} at_kill_rows_new={} files={} rows={} "
      "files_without_row={} rows_without_file={} ids_lost={}\n",
      c.name, at_kill_old, at_kill_new, disk_paths.size(), row_paths.size(),
      [&] {
        std::size_t n = 0;
        for (const auto& p : disk_paths) n += row_paths.contains(p) ? 0 : 1;
        return n;
      }(),
      [&] {
        std::size_t n = 0;
        for (const auto& p : row_paths) n += disk_paths.contains(p) ? 0 : 1;
        return n;
      }(),
      ids_lost);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
}

void move_folder(const stdfs::path& files) { stdfs::rename(files / "move", files / "moved"); }

// The changes below arrive in one step, as the move does: a pass that
// began while they were under way would land them in passes too small to
// reach the batch a case waits for. What goes in or out is moved through a
// folder beside the module's (the module root holds both).
const char* const kBeside = "../../../beside";

void write_many(const stdfs::path& files) {
  write_notes(files / kBeside, "fresh", 0, kNotes);
  for (int i = 0; i < kNotes; i += 7) write_file(files / kBeside / note("move", i), fmt::format("edited {}\n", i));
  stdfs::rename(files / kBeside / "fresh", files / "fresh");
  for (int i = 0; i < kNotes; i += 7) stdfs::rename(files / kBeside / note("move", i), files / note("move", i));
}

void remove_folder(const stdfs::path& files) {
  stdfs::create_directories(files / kBeside);
  stdfs::rename(files / "move", files / kBeside / "removed");
  stdfs::remove_all(files / kBeside / "removed");
}

TEST(WatcherKillTest, AKilledFolderMoveConvergesAfterTheRestart) {
  // The points of the move: its first batch sent; part of its moves
  // landed; every move landed and the re-spelling under way; part of the
  // notes re-spelled on disk; and a state the database can be left in
  // whatever the cause, records missing at both ends of their renames.
  const std::vector<KillCase> cases = {
      {"move, first batch sent", move_folder, "MODULE_REPO_APPLYING"},
      {"move, after batch 1", move_folder, "MODULE_REPO_BATCH_LANDED"},
      {"move, after batch 2", move_folder, "batch=2 of="},
      {"move, after batch 3", move_folder, "batch=3 of="},
      {"move, after batch 1, the rows of two folders lost", move_folder, "MODULE_REPO_BATCH_LANDED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_kill_case(c);
  }
}

TEST(WatcherKillTest, AKilledWriteOrRemovalConvergesAfterTheRestart) {
  const std::vector<KillCase> cases = {
      {"write, first batch sent", write_many, "MODULE_REPO_APPLYING"},
      {"write, after batch 1", write_many, "MODULE_REPO_BATCH_LANDED"},
      {"removal, first batch sent", remove_folder, "MODULE_REPO_APPLYING"},
      {"removal, after batch 1", remove_folder, "MODULE_REPO_BATCH_LANDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_kill_case(c);
  }
}

}  // namespace
}  // namespace kavro::test::watcher_kill
