// Passes by path beside a module's full pass, with the watcher's own slots
// and file events and a full pass held where the test says: what is heard
// while it waits lands beside it, the full pass leaves what they wrote
// alone, a file it moves keeps its record, and the tree it acknowledges
// describes the rows.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "async/notifier.hpp"
#include "async/timer.hpp"
#include "crypto/sha256.hpp"
#include "file_helpers.hpp"
#include "fs/dir_fd.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "module_events/event_registration.hpp"
#include "module_repo/heard_paths.hpp"
#include "module_repo/reconcile_module_repo.hpp"
#include "module_repo/repo_passes.hpp"
#include "module_repo/repo_wake.hpp"
#include "reconcile_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::module_repo {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Where the first full pass that passes beside it follow waits for the test.
struct Hold {
  bool used = false;
  bool reached = false;
  bool open = false;
  async::Notifier opened;
};

Step<void> wait_at(Hold* hold) {
  hold->reached = true;
  while (!hold->open) {
    auto opening = hold->opened.notified();
    co_await std::move(opening);
  }
  co_return std::expected<void, StepError>{};
}

Step<void> wait_after_first(Hold* hold, std::size_t request) {
  if (request == 0) {
    auto waiting = wait_at(hold);
    co_return co_await std::move(waiting);
  }
  co_return std::expected<void, StepError>{};
}

enum class HoldAt { kCapture, kFirstRequest };

// The watcher's own slots; each reconciliation is noted as "full", "paths"
// or "beside".
WorkSlots held_slots(Hold& hold, HoldAt at, std::vector<std::string>& passes) {
  WorkSlots slots;
  slots.open_heard_journal = open_heard_journal;
  slots.register_events = module_events::register_module_events;
  slots.reconcile_module = [&hold, at, &passes](session::AdmittedModule& module, const PathList& paths,
                                                const PassCompany& company) -> Step<void> {
    passes.push_back(!paths ? "full" : company.beside ? "beside" : "paths");
    ReconcileObserver observer;
    observer.company = company;
    if (!paths && company.company && !std::exchange(hold.used, true)) {
      if (at == HoldAt::kCapture) {
        observer.after_capture = [&hold]() -> Step<void> { return wait_at(&hold); };
      } else {
        // One file a request, so the plan's moves come requests after its first.
        observer.files_per_batch = 1;
        observer.batches_per_request = 1;
        observer.after_batch = [&hold](std::size_t request) -> Step<void> { return wait_after_first(&hold, request); };
      }
    }
    return reconcile_module_repo(module, paths, std::move(observer));
  };
  return slots;
}

struct Row {
  std::string id;
  std::string sha256;
  std::string body;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<std::string, Row>;

Rows rows_of(const Fixture& f) {
  const auto answer = test::expect_ok(test::root_sql(f.world->module, R"(
      SELECT <string>id AS id, fn::grant_path(dir, name, file_type) AS path, content_sha256 AS sha256,
          type::record('repo_node_body', record::id(id)).body AS body FROM repo_node;)"))
                          .back();
  Rows out;
  for (const auto& row : answer) {
    out[row["path"].get<std::string>()] = Row{row["id"].get<std::string>(), row["sha256"].get<std::string>(),
                                              row["body"].is_string() ? row["body"].get<std::string>() : "NONE"};
  }
  return out;
}

// Every file under the module's folder with its text.
std::map<std::string, std::string> disk_of(const Fixture& f) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(f.files)) {
    const auto rel = stdfs::relative(entry.path(), f.files).string();
    if (!entry.is_regular_file() || rel.starts_with(".kavro")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::map<std::string, std::string> bodies_of(const Rows& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [path, row] : rows) out[path] = row.body;
  return out;
}

// The files the acknowledged tree holds, each with the digest of its bytes:
// what the rows must show for the tree to describe them.
std::map<std::string, std::string> acknowledged_files(const Fixture& f) {
  std::map<std::string, std::string> out;
  const auto tree = f.tree();
  auto dir = fs::open_directory(f.files);
  EXPECT_TRUE(dir);
  if (!dir || tree.empty()) return out;
  auto root = git_snapshot::create_git_command_root(*dir);
  EXPECT_TRUE(root);
  if (!root) return out;
  auto listed = git_snapshot::run_private_git(*root, {"ls-tree", "-r", "-z", "--name-only", tree});
  EXPECT_TRUE(listed);
  std::string path;
  for (char c : listed.value_or("")) {
    if (c != '\0') {
      path.push_back(c);
      continue;
    }
    auto blob = git_snapshot::captured_tree_blob(*dir, tree, path, std::uint64_t{1} << 20);
    EXPECT_TRUE(blob && *blob) << path;
    if (blob && *blob) out[path] = crypto::sha256_hex(**blob);
    path.clear();
  }
  return out;
}

std::map<std::string, std::string> digests_of(const Rows& rows) {
  std::map<std::string, std::string> out;
  for (const auto& [path, row] : rows) out[path] = row.sha256;
  return out;
}

// What the test does while the full pass waits, and what it saw then.
struct Scene {
  const Fixture* f = nullptr;
  Hold* hold = nullptr;
  std::function<void()> change;
  std::function<bool(const Rows&)> landed;
  bool reached = false;
  bool landed_while_held = false;
  Rows at_landing;
};

// Waits for the hold, changes the files, then looks at the rows until they
// show the change; only then lets the full pass go on. The deadlines only
// stop a hang.
asio::awaitable<void> drive(Scene* scene) {
  const auto give_up = Clock::now() + std::chrono::minutes(3);
  while (!scene->hold->reached && Clock::now() < give_up) co_await async::sleep_for(std::chrono::milliseconds(20));
  scene->reached = scene->hold->reached;
  if (scene->reached) {
    scene->change();
    while (Clock::now() < give_up) {
      auto rows = rows_of(*scene->f);
      if (scene->landed(rows)) {
        scene->landed_while_held = true;
        scene->at_landing = std::move(rows);
        break;
      }
      co_await async::sleep_for(std::chrono::milliseconds(50));
    }
  }
  scene->hold->open = true;
  scene->hold->opened.notify_one();
}

struct Outcome {
  std::string failure;
  // The reconciliations in order ("full", "paths", "beside").
  std::vector<std::string> passes;
  bool full_pass_ok = false;
  // The rows and the acknowledged tree right after the full pass's step.
  Rows after_full;
  std::map<std::string, std::string> acknowledged_after_full;
  // Passes run after it until nothing was marked (the ones it left marked).
  std::vector<bool> later;
};

// A startup pass (whole) held at `at` while `scene` plays, then the passes
// its marks bring.
Outcome run_held_pass(Fixture& f, HoldAt at, Scene& scene) {
  Outcome out;
  Hold hold;
  WatcherContext context;
  context.slots = held_slots(hold, at, out.passes);
  scene.f = &f;
  scene.hold = &hold;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    context.executor = io.get_executor();
    PassLoopState state;
    auto passing = run_repo_pass(PassReason::kStartup, state, context);
    auto driving = drive(&scene);
    out.full_pass_ok = co_await (std::move(passing) && std::move(driving));
    out.after_full = rows_of(f);
    out.acknowledged_after_full = acknowledged_files(f);
    for (int i = 0; i < 5 && context.repo_wake->has_pending_work(); ++i) {
      co_await async::sleep_for(kSettlingDelay);
      out.later.push_back(co_await run_repo_pass(PassReason::kEvent, state, context));
    }
    io.stop();
  };
  asio::co_spawn(io, body(), [&out](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.failure = ex.what();
    }
  });
  io.run();
  return out;
}

void use_world(const Fixture& f) {
  for (const auto& [k, v] : f.world->environment()) ::setenv(k.c_str(), v.c_str(), 1);
}

std::string note(int i) { return fmt::format("# Note {}\n\nSome text.\n", i); }

TEST(BesidePassesTest, WhatIsHeardWhileAFullPassRunsLandsBesideItAndTheFullPassLeavesItAlone) {
  Fixture f("beside");
  use_world(f);
  for (int i = 0; i < 8; ++i) write(f.files / fmt::format("docs/n{}.md", i), note(i));
  write(f.files / "docs/edit.md", "edit, first\n");
  write(f.files / "keep/src.md", "moved beside the full pass\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  const auto moved_id = f.id_of("keep/src.md");
  // Changed while no watcher ran: the full pass's own work.
  write(f.files / "docs/edit.md", "edit, second\n");
  write(f.files / "docs/n0.md", "n0, changed while no watcher ran\n");

  Scene scene;
  scene.change = [&f] {
    write(f.files / "docs/new.md", "written while the full pass ran\n");
    write(f.files / "docs/edit.md", "edit, third\n");
    stdfs::rename(f.files / "keep/src.md", f.files / "keep/dst.md");
  };
  scene.landed = [&moved_id](const Rows& rows) {
    const auto dst = rows.find("keep/dst.md");
    return rows.contains("docs/new.md") && rows.at("docs/edit.md").body == "edit, third\n" && dst != rows.end() &&
           dst->second.id == moved_id && !rows.contains("keep/src.md");
  };
  const auto out = run_held_pass(f, HoldAt::kCapture, scene);
  EXPECT_EQ(out.failure, "");
  ASSERT_TRUE(scene.reached);
  // The rows came while the full pass waited after its capture.
  EXPECT_TRUE(scene.landed_while_held) << testing::PrintToString(bodies_of(rows_of(f)));
  EXPECT_TRUE(out.full_pass_ok);
  ASSERT_FALSE(out.passes.empty());
  EXPECT_EQ(out.passes.front(), "full");
  EXPECT_NE(std::find(out.passes.begin(), out.passes.end(), "beside"), out.passes.end());

  // The full pass wrote its own change and left the ones beside it as they
  // were: the edit is the third, the moved note keeps its record.
  EXPECT_EQ(bodies_of(out.after_full), disk_of(f));
  EXPECT_EQ(out.after_full.at("docs/n0.md").body, "n0, changed while no watcher ran\n");
  EXPECT_EQ(out.after_full.at("keep/dst.md").id, moved_id);
  // The tree it acknowledged is the one the rows show.
  EXPECT_EQ(out.acknowledged_after_full, digests_of(out.after_full));
  for (const bool ok : out.later) EXPECT_TRUE(ok);
  EXPECT_EQ(rows_of(f), out.after_full);
  EXPECT_EQ(acknowledged_files(f), digests_of(out.after_full));
}

TEST(BesidePassesTest, AFileTheFullPassMovesWaitsForTheMoveAndKeepsItsRecord) {
  Fixture f("reserve");
  use_world(f);
  for (int i = 0; i < 4; ++i) write(f.files / fmt::format("docs/n{}.md", i), note(i));
  write(f.files / "keep/src.md", "moved while no watcher ran\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  const auto moved_id = f.id_of("keep/src.md");
  // While no watcher ran: three notes changed, written by the full pass's
  // first requests, and one moved, by a later one.
  for (int i = 0; i < 3; ++i) write(f.files / fmt::format("docs/n{}.md", i), note(i) + "changed\n");
  stdfs::rename(f.files / "keep/src.md", f.files / "keep/dst.md");

  Scene scene;
  scene.change = [&f] {
    write(f.files / "keep/dst.md", "moved while no watcher ran, then edited\n");
    write(f.files / "docs/fresh.md", "written while the move waited\n");
  };
  scene.landed = [](const Rows& rows) { return rows.contains("docs/fresh.md"); };
  const auto out = run_held_pass(f, HoldAt::kFirstRequest, scene);
  EXPECT_EQ(out.failure, "");
  ASSERT_TRUE(scene.reached);
  ASSERT_TRUE(scene.landed_while_held) << testing::PrintToString(bodies_of(rows_of(f)));
  // The pass beside the full pass that brought the new note left the moved
  // file to the move: no record of its own at the destination.
  EXPECT_FALSE(scene.at_landing.contains("keep/dst.md"));
  ASSERT_TRUE(scene.at_landing.contains("keep/src.md"));
  EXPECT_EQ(scene.at_landing.at("keep/src.md").id, moved_id);
  EXPECT_TRUE(out.full_pass_ok);
  for (const bool ok : out.later) EXPECT_TRUE(ok);

  const auto rows = rows_of(f);
  EXPECT_EQ(bodies_of(rows), disk_of(f));
  ASSERT_TRUE(rows.contains("keep/dst.md"));
  EXPECT_EQ(rows.at("keep/dst.md").id, moved_id);
  EXPECT_EQ(rows.at("keep/dst.md").body, "moved while no watcher ran, then edited\n");
  EXPECT_EQ(out.acknowledged_after_full, digests_of(out.after_full));
  EXPECT_EQ(acknowledged_files(f), digests_of(rows));
}

TEST(HeardJournalTest, AJournalHoldsOnlyPathsAPassCanTake) {
  struct Case {
    const char* text;
    std::optional<PathScope> want;
  };
  const Case cases[] = {
      {R"({"paths":["docs/a.md","b.md"]})", PathScope{"b.md", "docs/a.md"}},
      {R"({"paths":[]})", PathScope{}},
      {R"({"paths":["docs/a.md",".kavro/dedidiv-git/heard-paths",".git/config",""]})", PathScope{"docs/a.md"}},
      {R"({"paths":["a.md",7]})", std::nullopt},
      {R"({"paths":"a.md"})", std::nullopt},
      {R"({"paths":["a.md"],"paths":["b.md"]})", std::nullopt},
      {R"(["a.md"])", std::nullopt},
      {"{\"paths\":[\"a.md\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(heard_journal_paths(c.text), c.want);
  }
  const PathScope paths{"docs/a \"quoted\".md", "b.md"};
  EXPECT_EQ(heard_journal_paths(heard_journal_text(paths)), paths);
}

// A sync's write handed out before the stop's flush and made after it (its
// thread ran on past the stop) leaves the flush's paths in the journal.
TEST(HeardJournalTest, AWriteOfAnEarlierTurnLeavesALaterOnesPaths) {
  const test::TempDir dir;
  auto opened = fs::open_directory(dir.path());
  ASSERT_TRUE(opened.has_value());
  HeardJournal journal(std::make_shared<const fs::DirFd>(std::move(*opened)), {});
  const auto sync_turn = journal.next_turn();
  const auto flush_turn = journal.next_turn();
  EXPECT_EQ(journal.write(PathScope{"a.md", "b.md"}, flush_turn), true);
  EXPECT_EQ(journal.write(PathScope{"a.md"}, sync_turn), false);
  EXPECT_EQ(heard_journal_paths(test::read_file(dir.path() / std::string(kHeardJournalName))),
            (PathScope{"a.md", "b.md"}));
  EXPECT_EQ(journal.write(PathScope{"c.md"}, journal.next_turn()), true);
  EXPECT_EQ(heard_journal_paths(test::read_file(dir.path() / std::string(kHeardJournalName))), PathScope{"c.md"});
}

// A stop keeps in the journal what the wake heard, also for a module it
// marked for repair after (an event that could not say what changed): the
// next start takes those paths beside its full pass instead of waiting for
// the full pass to write them.
TEST(HeardJournalTest, AStopKeepsTheHeardPathsOfAModuleMarkedForRepair) {
  const test::TempDir dir;
  auto opened = fs::open_directory(dir.path());
  ASSERT_TRUE(opened.has_value());
  const auto shared = std::make_shared<const fs::DirFd>(std::move(*opened));
  HeardPaths heard;
  heard.adopt("alpha", std::make_shared<HeardJournal>(shared, PathScope{}));
  RepoWake wake;
  wake.mark_paths_dirty("alpha", std::vector<std::string>{"around/heard.md"});
  wake.mark_paths_dirty("alpha", std::nullopt);
  heard.flush(wake);
  EXPECT_EQ(heard_journal_paths(test::read_file(dir.path() / std::string(kHeardJournalName))),
            PathScope{"around/heard.md"});
  // The repair stays the wake's.
  EXPECT_TRUE(wake.has_pending_work());
}

}  // namespace
}  // namespace kavro::module_repo
