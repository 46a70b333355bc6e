// A large folder removed or moved in one step: the pass lands it in
// bounded batches (the engine refuses an array function's output past
// about 18,000 elements, so one statement over every change fails for
// good), resumes after a crash between them, and the notes written
// meanwhile and after land too.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "file_helpers.hpp"
#include "reconcile_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::module_repo {
namespace {

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string note_path(const std::string& root, int i) { return fmt::format("{}/d{:02}/n{:05}.md", root, i / 100, i); }

// `count` notes under `root`, 100 to a folder, each linking to the next
// by its bare name.
void write_notes(const stdfs::path& files, const std::string& root, int count) {
  for (int i = 0; i < count; ++i) {
    write(files / note_path(root, i), fmt::format("# Note {}\n\nnext: [[n{:05}]]\n", i, i + 1));
  }
}

// The database matches the disk: the same paths, each row with its file's text.
void expect_matches_disk(const Fixture& f) {
  const auto on_disk = test::module_files_of(f.files);
  const auto rows = f.rows();
  std::set<std::string> row_paths;
  for (const auto& [path, row] : rows) row_paths.insert(path);
  std::set<std::string> disk_paths;
  for (const auto& [path, text] : on_disk) disk_paths.insert(path);
  ASSERT_EQ(row_paths, disk_paths);
  for (const auto& [path, text] : on_disk) EXPECT_EQ(body(rows, path), text) << path;
}

int row_count(const Fixture& f, const std::string& where = "") {
  return expect_ok(root_sql(f.world->module, "RETURN count(SELECT id FROM repo_node" + where + ");")).back();
}

// The front on the local stack's storage: on the memory
// storage a transaction's cost grows with the square of the rows it writes,
// and a front on it stopped answering during the first pass of this many notes.
void use_disk_storage() {
  static const test::TempDir storage;
  test::stop_db_front();
  test::use_db_front_storage(test::stack_storage(storage.path() / "db"));
}

// The pass's requests, each as it is sent, with what it carries.
ReconcileObserver recording(std::vector<RequestLoad>& requests) {
  ReconcileObserver observer;
  observer.before_request = [&requests](const RequestLoad& load) { requests.push_back(load); };
  return observer;
}

// No request carried more than the observer's batches allow, whatever the
// pass held: `batches_per_request` batches of `files_per_batch` files and
// `changes_per_batch` moves, deletions and re-spellings.
void expect_bounded(const std::vector<RequestLoad>& requests, const ReconcileObserver& observer) {
  const auto files = observer.files_per_batch * observer.batches_per_request;
  const auto changes = observer.changes_per_batch * observer.batches_per_request;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto& load = requests[r];
    EXPECT_LE(load.files, files) << "request " << r;
    EXPECT_LE(load.moves + load.deletions + load.respellings, changes) << "request " << r;
  }
}

// A pass cut short after its batch `crash_after`, as a crash would.
ReconcileObserver crashing_after(std::size_t crash_after, std::vector<std::size_t>& seen) {
  ReconcileObserver observer;
  observer.after_batch = [crash_after, &seen](std::size_t batch) -> Step<void> {
    seen.push_back(batch);
    if (batch == crash_after) co_return std::unexpected(StepError::text("the watcher stopped here"));
    co_return std::expected<void, StepError>{};
  };
  return observer;
}

TEST(ReconcileBulkDbTest, ALargeFolderRemovedInOneStepLandsInBatches) {
  constexpr int kNotes = 10000;
  use_disk_storage();
  Fixture f("bulk-delete");
  write_notes(f.files, "bulk", kNotes);
  write(f.files / "keep/index.md", "into the folder: [[/bulk/d00/n00000]] and [[n09999]]\n");
  write(f.files / "keep/other.md", "stays\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(row_count(f), kNotes + 2);
  EXPECT_EQ(f.edges_of("keep/index.md"), nlohmann::json::array({"bulk/d00/n00000.md", "bulk/d99/n09999.md"}));
  const auto prior = f.tree();
  const auto index_id = f.id_of("keep/index.md");

  // rm -rf bulk, and a note written meanwhile, as file events report them.
  stdfs::remove_all(f.files / "bulk");
  write(f.files / "keep/during.md", "written while the folder went\n");
  const std::vector<std::string> events{"bulk", "keep/during.md"};

  // Cut short after its third batch: some deletions landed, the tree is
  // not acknowledged, nothing is lost.
  std::vector<std::size_t> seen;
  done = f.reconcile(events, crashing_after(2, seen));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "the watcher stopped here");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(f.tree(), prior);
  const int left = row_count(f, " WHERE string::starts_with(dir, 'bulk/')");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kNotes);

  // The pass resumed from the same events lands the rest, no request
  // carrying more deletions than its batches allow.
  std::vector<RequestLoad> requests;
  const auto resumed = recording(requests);
  done = f.reconcile(events, resumed);
  expect_bounded(requests, resumed);
  std::size_t deletions = 0;
  for (const auto& load : requests) deletions += load.deletions;
  EXPECT_EQ(deletions, static_cast<std::size_t>(left));
  ASSERT_TRUE(done) << done.error().display();
  expect_matches_disk(f);
  EXPECT_EQ(row_count(f), 3);
  EXPECT_NE(f.tree(), prior);
  EXPECT_EQ(f.id_of("keep/index.md"), index_id);
  EXPECT_EQ(f.edges_of("keep/index.md"), nlohmann::json::array());
  EXPECT_EQ(expect_ok(root_sql(f.world->module,
                               "RETURN count(SELECT id FROM repo_link_reference WHERE source "
                               "NOTINSIDE (SELECT VALUE id FROM repo_node));"))
                .back(),
            0);

  // A note written after lands, and a full pass finds nothing to change.
  write(f.files / "keep/after.md", "written after\n");
  done = f.reconcile(std::vector<std::string>{"keep/after.md"});
  ASSERT_TRUE(done) << done.error().display();
  const auto rows = f.rows();
  EXPECT_EQ(body(rows, "keep/after.md"), "written after\n");
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows(), rows);
}

TEST(ReconcileBulkDbTest, ALargeFolderMovedInOneStepKeepsItsIdsAndLinks) {
  constexpr int kNotes = 5000;
  use_disk_storage();
  Fixture f("bulk-move");
  write_notes(f.files, "moving", kNotes);
  write(f.files / "keep/index.md", "[[/moving/d00/n00000]] [m](../moving/d10/n01000.md) [[n02000]]\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(row_count(f), kNotes + 1);
  std::map<std::string, std::string> ids;  // by the path under the folder
  for (const auto& [path, row] : f.rows()) {
    if (path.starts_with("moving/")) ids[path.substr(7)] = row.substr(0, row.find(' '));
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kNotes));
  const auto index_edges = f.edges_of("keep/index.md");
  EXPECT_EQ(index_edges,
            nlohmann::json::array({"moving/d00/n00000.md", "moving/d10/n01000.md", "moving/d20/n02000.md"}));
  const auto prior = f.tree();

  // mv moving moved, and a note written meanwhile.
  stdfs::rename(f.files / "moving", f.files / "moved");
  write(f.files / "keep/during.md", "written while the folder moved\n");

  // Cut short after its second request: the moves that landed keep their
  // ids where they went.
  std::vector<std::size_t> seen;
  done = f.reconcile(std::vector<std::string>{"moving", "moved", "keep/during.md"}, crashing_after(1, seen));
  ASSERT_FALSE(done);
  EXPECT_EQ(f.tree(), prior);
  const int moved = row_count(f, " WHERE string::starts_with(dir, 'moved/')");
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, kNotes);

  // The resumed pass (a full one, as after a failure) moves the rest and
  // re-spells the links once, in requests of a few batches each: none
  // carries more than its batches allow, however many notes moved, so
  // the moves take many requests (a batch takes fewer changes than files
  // here, so the changes' bound is the one the moves meet). The client's
  // own request limit stands, as a guard against a hang; a pass that fails
  // is a fault.
  std::vector<RequestLoad> requests;
  auto resumed = recording(requests);
  resumed.changes_per_batch = 50;
  done = f.reconcile(std::nullopt, resumed);
  expect_bounded(requests, resumed);
  std::size_t moves = 0;
  std::size_t respellings = 0;
  for (const auto& load : requests) {
    moves += load.moves;
    respellings += load.respellings;
  }
  EXPECT_EQ(moves, static_cast<std::size_t>(kNotes));
  EXPECT_EQ(respellings, static_cast<std::size_t>(kNotes));
  ASSERT_TRUE(done) << done.error().display();

  const std::string index_after = "[[/moved/d00/n00000]] [m](../moved/d10/n01000.md) [[n02000]]\n";
  EXPECT_EQ(read(f.files / "keep/index.md"), index_after);
  expect_matches_disk(f);
  // Read once: each id_of reads every row, and one per note would make the
  // check grow with the square of the folder.
  const auto rows = f.rows();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kNotes + 2));
  for (const auto& [rest, id] : ids) {
    const auto row = rows.find("moved/" + rest);
    ASSERT_NE(row, rows.end()) << rest;
    EXPECT_EQ(row->second.substr(0, row->second.find(' ')), id) << rest;
  }
  EXPECT_EQ(f.edges_of("keep/index.md"),
            nlohmann::json::array({"moved/d00/n00000.md", "moved/d10/n01000.md", "moved/d20/n02000.md"}));
  EXPECT_EQ(f.edges_of("moved/d07/n00700.md"), nlohmann::json::array({"moved/d07/n00701.md"}));
  EXPECT_NE(f.tree(), prior);

  // A note written after lands, and a full pass finds nothing to change.
  write(f.files / "keep/after.md", "written after\n");
  done = f.reconcile(std::vector<std::string>{"keep/after.md"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(body(f.rows(), "keep/after.md"), "written after\n");
  const auto settled = f.rows();
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows(), settled);
}

}  // namespace
}  // namespace kavro::module_repo
