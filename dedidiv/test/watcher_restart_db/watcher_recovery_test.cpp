// After a restart of the database front a large module's full pass takes
// minutes. The notes written around the restart (two the watcher heard while
// the front was down, one written while the full pass runs) get their rows
// while it runs, beside it; so does a note a stop of the watcher left heard
// and not landed, beside the next start's own full pass. The full pass is
// long here because the module is: the test watches the pass's own lines to
// see that it had not begun to write when the rows came, so they can only be
// another pass's. The order is judged by the log's own lines: each note's
// path in a line of a pass beside the full pass that landed it, before the
// full pass's own application began.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "watcher_world.hpp"
#include "working_watcher.hpp"

namespace kavro::test::watcher_recovery {
namespace {

namespace stdfs = std::filesystem;

// Enough notes that a full pass over them takes many times what a pass over
// one note takes.
constexpr int kNotes = 8000;
constexpr std::string_view kFullPassStarted = "MODULE_REPO_RECONCILE_STARTED";
constexpr std::string_view kFullPass = " pass=full";
constexpr std::string_view kPassFinished = "MODULE_REPO_PASS_FINISHED";
constexpr std::string_view kApplying = "MODULE_REPO_APPLYING";
constexpr std::string_view kWhole = " incremental=false";
constexpr std::string_view kBesideLanded = "MODULE_REPO_BESIDE_LANDED";
constexpr std::string_view kLandedField = " landed=";
// The lines that tell what the passes beside the full pass did: their
// landings, and each failure with its wait.
constexpr std::string_view kBesideLines[] = {kBesideLanded, "MODULE_REPO_BESIDE_RETRY", "MODULE_REPO_BESIDE_FAILED"};

const bool kLastingStorage = [] {
  static const TempDir storage;
  use_db_front_storage(stack_storage(storage.path() / "db"));
  return true;
}();

std::map<std::string, std::string> bodies_around(const WatcherWorld& world) {
  const auto answer = expect_ok(root_sql(world.module, R"(
      SELECT fn::grant_path(dir, name, file_type) AS path,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node WHERE dir = 'around/';)"))
                          .back();
  std::map<std::string, std::string> out;
  for (const auto& row : answer) {
    out[row["path"].get<std::string>()] = row["body"].is_string() ? row["body"].get<std::string>() : "NONE";
  }
  return out;
}

std::size_t row_count(const WatcherWorld& world) {
  return expect_ok(root_sql(world.module, "RETURN count(SELECT id FROM repo_node);")).back().get<std::size_t>();
}

// The last full pass that started in `log` after `offset` (and before
// `until`): where, where it began to write (npos while it has not), and
// whether it has finished since, and how.
struct FullPass {
  std::size_t at = std::string_view::npos;
  std::size_t writing_at = std::string_view::npos;
  bool finished = false;
  bool succeeded = false;
};

std::string_view line_at(std::string_view log, std::size_t at) { return log.substr(at, log.find('\n', at) - at); }

FullPass last_full_pass(std::string_view log, std::size_t offset, std::size_t until = std::string_view::npos) {
  FullPass out;
  for (auto found = log.find(kFullPassStarted, offset); found < until; found = log.find(kFullPassStarted, found + 1)) {
    if (line_at(log, found).find(kFullPass) != std::string_view::npos) out.at = found;
  }
  if (out.at == std::string_view::npos) return out;
  // The passes beside it apply by path; its own application is whole.
  for (auto found = log.find(kApplying, out.at); found != std::string_view::npos;
       found = log.find(kApplying, found + 1)) {
    if (line_at(log, found).find(kWhole) != std::string_view::npos) {
      out.writing_at = found;
      break;
    }
  }
  const auto finished = log.find(kPassFinished, out.at);
  out.finished = finished != std::string_view::npos;
  out.succeeded = out.finished && line_at(log, finished).find("pass_ok=true") != std::string_view::npos;
  return out;
}

// The paths a landing line names (its `landed` field, quoted when it holds
// a blank), comma-separated.
std::vector<std::string> landed_paths(std::string_view line) {
  const auto at = line.find(kLandedField);
  if (at == std::string_view::npos) return {};
  auto value = line.substr(at + kLandedField.size());
  if (value.starts_with('"')) {
    value = value.substr(1, value.find('"', 1) - 1);
  } else {
    value = value.substr(0, value.find(' '));
  }
  std::vector<std::string> out;
  for (std::size_t from = 0; from <= value.size();) {
    const auto comma = std::min(value.find(',', from), value.size());
    out.emplace_back(value.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

// Where in `log`, after `offset`, a pass beside the full pass first said it
// landed each of `paths` (absent for one not landed so).
std::map<std::string, std::size_t> landed_beside(std::string_view log, std::size_t offset,
                                                 const std::map<std::string, std::string>& paths) {
  std::map<std::string, std::size_t> out;
  for (auto found = log.find(kBesideLanded, offset); found != std::string_view::npos;
       found = log.find(kBesideLanded, found + 1)) {
    for (const auto& path : landed_paths(line_at(log, found))) {
      if (paths.contains(path)) out.emplace(path, found);
    }
  }
  return out;
}

// What the passes beside the full pass did after `offset` (each landing, and
// each failure with its wait), and the full pass's own start and
// application, as their lines say with their times.
std::string beside_story(std::string_view log, std::size_t offset) {
  std::string out;
  for (std::size_t at = offset; at < log.size();) {
    const auto end = std::min(log.find('\n', at), log.size());
    const auto line = log.substr(at, end - at);
    const bool full =
        (line.find(kFullPassStarted) != std::string_view::npos && line.find(kFullPass) != std::string_view::npos) ||
        (line.find(kApplying) != std::string_view::npos && line.find(kWhole) != std::string_view::npos);
    const bool beside = std::ranges::any_of(kBesideLines, [&](auto code) { return line.find(code) != line.npos; });
    if (full || beside) out.append(line).push_back('\n');
    at = end + 1;
  }
  return out.empty() ? "(no pass beside the full pass landed or failed)\n" : out;
}

// How a wait for notes' rows ended.
struct Landing {
  bool landed = false;
  std::string cause;
};

// Waits until the rows of `want` hold their texts and the log says a pass
// beside a full pass that started after `offset` landed each of them; they
// landed beside it if each such line comes before the full pass's own
// application began. A full pass that failed is followed by another, which
// the wait goes on into. Ends without them once a full pass finished well
// first, the watcher ended, or (against a hang) half an hour passed. A wait
// that ends without them says what the passes beside did.
Landing wait_beside_full_pass(WorkingWatcher& watcher, std::size_t offset, const WatcherWorld& world,
                              const std::map<std::string, std::string>& want) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  const auto failed = [&](const std::string& why, std::string_view log) {
    return Landing{false, why + "; the passes beside the full pass and its own start and application:\n" +
                              beside_story(log, offset)};
  };
  for (;;) {
    const auto rows = bodies_around(world);
    bool all = true;
    for (const auto& [path, text] : want) {
      auto row = rows.find(path);
      all = all && row != rows.end() && row->second == text;
    }
    const auto log = watcher->output();
    const auto pass = last_full_pass(log, offset);
    const auto landed = landed_beside(log, offset, want);
    if (all && landed.size() == want.size()) {
      // Each landing came while the full pass it was beside had not begun
      // to write.
      std::string late;
      for (const auto& [path, at] : landed) {
        const auto beside = last_full_pass(log, offset, at);
        if (beside.at == std::string_view::npos || beside.writing_at < at) late += " " + path;
      }
      if (!late.empty()) return failed("the full pass began to write before a pass beside it landed" + late, log);
      return {true, ""};
    }
    if (pass.succeeded) {
      std::string missing;
      for (const auto& [path, text] : want) {
        if (!landed.contains(path)) missing += " " + path;
      }
      return failed("the full pass finished before a pass beside it landed" + missing, log);
    }
    if (watcher->ended()) return failed("the watcher ended", log);
    if (std::chrono::steady_clock::now() >= give_up) return failed("the rows did not come in half an hour", log);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits until the last full pass after `offset` has finished well.
WorkingWatcher::WaitEnd wait_full_pass_end(WorkingWatcher& watcher, std::size_t offset) {
  const auto pass = last_full_pass(watcher->output(), offset);
  return watcher.wait_while_working(pass.at == std::string_view::npos ? offset : pass.at, "pass_ok=true");
}

// Writes a note, then waits until the watcher has heard it and tried a pass
// the database, being down, refused; true once it did.
bool write_while_down(WorkingWatcher& watcher, const stdfs::path& path, const std::string& text) {
  const auto before = watcher->output().size();
  write_file(path, text);
  return watcher->wait_for_after(before, "MODULE_REPO_SUBTREE_ACQUIRE_FAILED", std::chrono::seconds(120));
}

TEST(WatcherRecoveryTest, NotesWrittenAroundARestartOfTheFrontLandWhileItsFullPassRuns) {
  ASSERT_TRUE(kLastingStorage);
  auto world = make_watcher_world("recovery");
  const auto files = world->module_root->path() / "system" / "modules" / "alpha";
  for (int i = 0; i < kNotes; ++i) {
    write_file(files / fmt::format("notes/d{:02}/n{:05}.md", i / 100, i), fmt::format("# Note {}\n\ntext\n", i));
  }
  // The notes below are written into a folder the watches already hold, so
  // each is heard as itself, never as a new folder's contents.
  write_file(files / "around/kept.md", "kept\n");
  WorkingWatcher watcher(*world);
  const auto projected = watcher.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
  ASSERT_TRUE(projected.found) << projected.cause << "\n" << watcher->output();
  ASSERT_EQ(row_count(*world), static_cast<std::size_t>(kNotes) + 1);

  // Two notes heard while the front is down, the second once a pass has
  // failed for it: the recovery's full pass follows.
  bool heard = false;
  const auto before_restart = watcher->output().size();
  restart_db_front(
      [&] {
        heard = write_while_down(watcher, files / "around/before.md", "before the restart\n") &&
                write_while_down(watcher, files / "around/later.md", "after a failed pass\n");
      },
      SIGKILL);
  ASSERT_TRUE(heard) << watcher->output().substr(before_restart);
  // The full pass may have begun before the front was back; the outage's
  // failed passes logged their errors before it was.
  const auto back = watcher->output().size();
  const auto started = watcher.wait_while_working(before_restart, kFullPass, back);
  ASSERT_TRUE(started.found) << started.cause << "\n" << watcher->output().substr(before_restart);
  write_file(files / "around/during.md", "during the full pass\n");
  const auto landed = wait_beside_full_pass(watcher, before_restart, *world,
                                            {{"around/before.md", "before the restart\n"},
                                             {"around/later.md", "after a failed pass\n"},
                                             {"around/during.md", "during the full pass\n"}});
  EXPECT_TRUE(landed.landed) << landed.cause << "\n" << watcher->output().substr(before_restart);
  const auto finished = wait_full_pass_end(watcher, before_restart);
  ASSERT_TRUE(finished.found) << finished.cause;

  // A stop while the front is down, with a note heard and not landed: the
  // next start takes it first, beside its own full pass.
  heard = false;
  restart_db_front(
      [&] {
        heard = write_while_down(watcher, files / "around/heard.md", "heard before the stop\n");
        watcher->signal(SIGTERM);
      },
      SIGKILL);
  ASSERT_TRUE(heard) << watcher->output();
  ASSERT_EQ(watcher->wait_exit(), 0) << watcher->output();
  WorkingWatcher second(*world);
  const auto again = wait_beside_full_pass(second, 0, *world, {{"around/heard.md", "heard before the stop\n"}});
  EXPECT_TRUE(again.landed) << again.cause << "\n" << second->output();
  // The journal may hold more: the paths the pass after the full pass looks
  // at once more, if the front went down before that pass landed.
  EXPECT_NE(second->output().find("MODULE_REPO_HEARD_RESUMED module=alpha@" + world->incarnation), std::string::npos)
      << second->output();
  const auto reconciled = second.wait_while_working(0, "MODULE_REPO_SUBTREE_RECONCILED modules=1");
  ASSERT_TRUE(reconciled.found) << reconciled.cause;

  // Nothing lost on the way: every file has its row, and nothing is left
  // heard for a later start.
  EXPECT_EQ(row_count(*world), module_files_of(files).size());
  EXPECT_EQ(bodies_around(*world),
            (std::map<std::string, std::string>{{"around/kept.md", "kept\n"},
                                                {"around/before.md", "before the restart\n"},
                                                {"around/later.md", "after a failed pass\n"},
                                                {"around/during.md", "during the full pass\n"},
                                                {"around/heard.md", "heard before the stop\n"}}));
  EXPECT_EQ(second->output().find(" error kavro_dedidiv::"), std::string::npos) << second->output();
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
}

}  // namespace
}  // namespace kavro::test::watcher_recovery
