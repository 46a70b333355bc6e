// Folder delete and move step by step on a real tree with the caller's
// grants proven by the real database: the order of what is changed, partial
// stops on concurrent change, refusals before any change, and a failed sync
// reported as unknown.

#include "repo/dir_operation.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "dir_fs_fixture.hpp"
#include "dir_ops_world.hpp"
#include "repo/dir_walk.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

using namespace testing;
using Kind = RepoErrorCode::Kind;
using State = DirectoryOperationState;
using Paths = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the tree and the session start fresh and a
// flag set on session_ does not reach the next test. Taking the inventory and applying it are
// separate helpers, which lets a test change the tree between the two, as another user could
// between confirmation and execution.
class DirOperation : public ::testing::Test {
 protected:
  void SetUp() override { session_ = test::session_as("alice", root()); }
  void TearDown() override { fs::set_fault_hook({}); }

  [[nodiscard]] stdfs::path root() const { return scratch_.root(); }

  [[nodiscard]] DirectoryInventory inventory(std::string_view path) const {
    auto inv = walk_repo_directory(scratch_.open_root(), path);
    // Thrown rather than asserted, since a fatal assertion cannot be used in a function that
    // returns a value; GoogleTest reports the exception as a failure of the test.
    if (!inv) throw std::runtime_error(std::string(inv.error().code()));
    return std::move(*inv);
  }

  std::expected<DirectoryOperationReport, RepoErrorCode> apply(const DirectoryInventory& inv,
                                                               std::optional<std::string> destination = {}) {
    return test::run(apply_directory_operation(inv, scratch_.open_root(), session_, std::move(destination)));
  }

  ScratchRoot scratch_;
  request::RequestSession session_;
};

// Folders appear in affected_paths with a trailing slash, which sets them apart from files, and
// they are not part of file_count. The parent docs stays although it is now empty.
TEST_F(DirOperation, DeletesAnEmptyFolder) {
  stdfs::create_directories(root() / "docs/a");
  auto report = apply(inventory("docs/a"));
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kCommitted);
  EXPECT_EQ(report->code, std::nullopt);
  EXPECT_EQ(report->affected_paths, Paths{"docs/a/"});
  EXPECT_EQ(report->file_count, 0u);
  EXPECT_EQ(report->destination, std::nullopt);
  EXPECT_EQ(tree_of(root()), Paths{"docs"});
}

// Files go in byte order of the whole path, so docs/a/sub/y.md comes before docs/a/x.md because
// 's' sorts before 'x'. Folders must wait until their files are gone and go deepest first, since a
// directory can be removed only when empty.
TEST_F(DirOperation, DeletesFilesInPathOrderThenDirectoriesChildrenFirst) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "docs/a/sub/y.md", "y");
  write_file(root() / "docs/keep.md", "k");
  auto report = apply(inventory("docs/a"));
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kCommitted);
  EXPECT_EQ(report->affected_paths, (Paths{"docs/a/sub/y.md", "docs/a/x.md", "docs/a/sub/", "docs/a/"}));
  EXPECT_EQ(report->file_count, 2u);
  EXPECT_EQ(report->completed_files, 2u);
  EXPECT_EQ(tree_of(root()), (Paths{"docs", "docs/keep.md"}));
}

// A move runs in three stages, visible in affected_paths: destination folders parents first, then
// each file as a source and destination pair, then source folders children first. Two folders and
// two files thus give 2 + 4 + 2 = 8 paths, while completed_files counts the files alone.
TEST_F(DirOperation, MovesATreeKeepingFilesAndPermissions) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "docs/a/sub/y.md", "y");
  stdfs::permissions(root() / "docs/a/sub",
                     stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
  stdfs::create_directory(root() / "archive");
  // Recorded before the move so that the same inode number at the destination proves a rename; a
  // copy would have a new one.
  const auto inode = lstat_of(root() / "docs/a/x.md").st_ino;

  auto report = apply(inventory("docs/a"), "archive/b");
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kCommitted);
  EXPECT_EQ(report->destination, "archive/b");
  EXPECT_EQ(report->affected_paths, (Paths{"archive/b/", "archive/b/sub/", "docs/a/sub/y.md", "archive/b/sub/y.md",
                                           "docs/a/x.md", "archive/b/x.md", "docs/a/sub/", "docs/a/"}));
  EXPECT_EQ(report->completed_files, 2u);
  EXPECT_EQ(tree_of(root()),
            (Paths{"archive", "archive/b", "archive/b/sub", "archive/b/sub/y.md", "archive/b/x.md", "docs"}));
  EXPECT_EQ(lstat_of(root() / "archive/b/x.md").st_ino, inode);
  // The moved folder is a newly made directory, so its mode has to be carried over: owner all plus
  // group read and execute is 0750.
  EXPECT_EQ(lstat_of(root() / "archive/b/sub").st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(root() / "archive/b/sub/y.md"), "y");
}

// Each file is compared with its inventory record when its turn comes, not all of them up front.
// So 1.md is already gone when 2.md is found changed, and 3.md is not reached. Because something
// was changed, the caller gets a kPartial report instead of an error.
TEST_F(DirOperation, EditedFileStopsTheDeleteThere) {
  write_file(root() / "docs/a/1.md", "1");
  write_file(root() / "docs/a/2.md", "2");
  write_file(root() / "docs/a/3.md", "3");
  auto inv = inventory("docs/a");
  // Six bytes instead of one, so the size gives the edit away even if the clock has not ticked
  // since the inventory.
  write_file(root() / "docs/a/2.md", "edited");
  auto report = apply(inv);
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kPartial);
  EXPECT_EQ(report->code, "stale_revision");
  EXPECT_EQ(report->affected_paths, Paths{"docs/a/1.md"});
  EXPECT_EQ(report->completed_files, 1u);
  EXPECT_EQ(tree_of(root()), (Paths{"docs", "docs/a", "docs/a/2.md", "docs/a/3.md"}));
}

// The link sits in docs/a and points to ../target.md, so following it would reach docs/target.md.
// The mismatch is met on the first entry, before any change, and therefore comes back as an error
// and not as a partial report.
TEST_F(DirOperation, FileReplacedByALinkIsNeverFollowed) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "docs/target.md", "must survive");
  auto inv = inventory("docs/a");
  stdfs::remove(root() / "docs/a/x.md");
  stdfs::create_symlink("../target.md", root() / "docs/a/x.md");
  auto report = apply(inv);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kStaleRevision));
  EXPECT_EQ(read_file(root() / "docs/target.md"), "must survive");
  EXPECT_TRUE(stdfs::is_symlink(root() / "docs/a/x.md"));
}

// The unlisted new.md does not stop the removal of y.md; it shows when docs/a/sub is due and is
// not empty. Removal must therefore not be recursive, or the new file would be lost.
TEST_F(DirOperation, EntryAddedAfterTheInventoryKeepsItsFolder) {
  write_file(root() / "docs/a/sub/y.md", "y");
  auto inv = inventory("docs/a");
  write_file(root() / "docs/a/sub/new.md", "new");
  auto report = apply(inv);
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kPartial);
  EXPECT_EQ(report->code, "stale_revision");
  EXPECT_EQ(report->affected_paths, Paths{"docs/a/sub/y.md"});
  EXPECT_EQ(tree_of(root()), (Paths{"docs", "docs/a", "docs/a/sub", "docs/a/sub/new.md"}));
}

TEST_F(DirOperation, RefusalsBeforeAnyChangeAreErrors) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "other/a/x.md", "x");
  stdfs::create_directory(root() / "archive");
  // Compared again at the end, so every refusal in between has to leave the tree as it was, and
  // the test must undo its own additions.
  const Paths before = tree_of(root());

  // No write grant on the first file.
  auto report = apply(inventory("other/a"));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kForbidden));

  // Read but no write.
  auto reader = test::session_as("reader", root());
  // Calls the operation directly because apply() is tied to the session of alice.
  report = test::run(apply_directory_operation(inventory("docs/a"), scratch_.open_root(), reader, std::nullopt));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kForbidden));

  // A destination created by someone else after the confirmation.
  auto inv = inventory("docs/a");
  // Made after the inventory; the move has to refuse it and not merge into it. The same inv can be
  // used again below because a refused move leaves docs/a untouched.
  stdfs::create_directory(root() / "archive/b");
  report = apply(inv, "archive/b");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kAlreadyExists));
  stdfs::remove(root() / "archive/b");

  // The destination's parent is missing.
  report = apply(inv, "archive/missing/b");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kNotFound));

  // A grant question that cannot be asked.
  session_.uncertain->store(true);
  report = apply(inv);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), RepoErrorCode(Kind::kUnavailable));

  EXPECT_EQ(tree_of(root()), before);
}

// The destination folder is made before the first rename, so the failure comes after a change and
// is reported as kPartial with archive/b/ listed. Both files stay at the source: there is no
// fallback to a rename that could overwrite.
TEST_F(DirOperation, MoveWithoutNoReplaceRenameStopsAtTheFirstFile) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "docs/a/y.md", "y");
  stdfs::create_directory(root() / "archive");
  auto inv = inventory("docs/a");
  // EINVAL is what Linux returns when a file system does not support a rename flag.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kRename ? EINVAL : 0; });
  auto report = apply(inv, "archive/b");
  fs::set_fault_hook({});
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kPartial);
  EXPECT_EQ(report->code, "unavailable");
  EXPECT_EQ(report->affected_paths, Paths{"archive/b/"});
  EXPECT_EQ(report->completed_files, 0u);
  EXPECT_EQ(tree_of(root() / "docs"), (Paths{"a", "a/x.md", "a/y.md"}));
}

TEST_F(DirOperation, FailedSyncAfterTheThirdRemovalIsUnknown) {
  for (const char* name : {"1.md", "2.md", "3.md", "4.md"}) write_file(root() / "docs/a" / name, name);
  auto inv = inventory("docs/a");
  int removals = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kRemove) ++removals;
    // The syncs after 1.md and 2.md see the counts 1 and 2 and pass; the one after 3.md sees 3 and
    // fails. That path goes to uncertain_paths and is left out of both affected_paths and
    // completed_files.
    return op == fs::Op::kSyncDirectory && removals == 3 ? EIO : 0;
  });
  auto report = apply(inv);
  // The hook refers to the local counter, so it has to be cleared before the test returns.
  fs::set_fault_hook({});
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kUnknown);
  EXPECT_EQ(report->code, "durability_unknown");
  EXPECT_EQ(report->uncertain_paths, Paths{"docs/a/3.md"});
  EXPECT_EQ(report->affected_paths, (Paths{"docs/a/1.md", "docs/a/2.md"}));
  EXPECT_EQ(report->completed_files, 2u);
  // The removal happened; only its durability is unknown. Nothing after it ran.
  EXPECT_EQ(tree_of(root() / "docs"), (Paths{"a", "a/4.md"}));
}

TEST_F(DirOperation, FailedSyncInAMoveNamesBothPathsOrTheNewFolder) {
  write_file(root() / "docs/a/x.md", "x");
  stdfs::create_directory(root() / "archive");

  // The first sync of all is the new destination folder's: unknown even
  // though nothing was recorded as changed yet.
  auto inv = inventory("docs/a");
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncDirectory ? EIO : 0; });
  auto report = apply(inv, "archive/b");
  fs::set_fault_hook({});
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kUnknown);
  EXPECT_EQ(report->uncertain_paths, Paths{"archive/b/"});
  EXPECT_TRUE(report->affected_paths.empty());
  // The folder was really created although its sync failed; left in place, it would make the
  // second move fail with already_exists.
  stdfs::remove(root() / "archive/b");

  inv = inventory("docs/a");
  bool renamed = false;
  // Syncs before the first rename pass, so archive/b/ counts as done this time. The first sync
  // after it fails, and as a rename changes an entry at both ends, both paths are uncertain.
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kRename) renamed = true;
    return op == fs::Op::kSyncDirectory && renamed ? EIO : 0;
  });
  report = apply(inv, "archive/b");
  fs::set_fault_hook({});
  ASSERT_TRUE(report) << report.error().code();
  EXPECT_EQ(report->state, State::kUnknown);
  EXPECT_EQ(report->code, "durability_unknown");
  EXPECT_EQ(report->uncertain_paths, (Paths{"docs/a/x.md", "archive/b/x.md"}));
  EXPECT_EQ(report->affected_paths, Paths{"archive/b/"});
  EXPECT_EQ(report->completed_files, 0u);
}

}  // namespace
}  // namespace kavro::repo
