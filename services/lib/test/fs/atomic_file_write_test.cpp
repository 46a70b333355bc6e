/*
 * Checks file replacement on real directories of two file system kinds, and the link-refusing path
 * walk on disk. Each write test works in a scratch directory of its own, calls the write, then
 * looks at the result through ordinary file system calls: contents, mode and the names left
 * behind. Failures in the middle of a write are provoked by a hook that answers for a chosen
 * operation. That hook is shared state outside the fixture, so it is cleared after each use and
 * again in teardown.
 */
#include "fs/atomic_file_write.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/dir_fd.hpp"
#include "fs/fault_injection.hpp"
#include "scratch_dir.hpp"

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;
using test::FsKind;

using test::read_file;

// Directory iteration has no fixed order, so the names are sorted before they are compared. Names
// with a leading dot are listed too, which is what makes a leftover temporary file show up.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicFileWrite : public ::testing::TestWithParam<FsKind> {
 protected:
  // A skip here keeps the test body from running, so root() is not reached while dir_ is still
  // empty.
  void SetUp() override {
    auto base = test::scratch_base(GetParam());
    if (!base) GTEST_SKIP() << "no " << test::fs_kind_name(GetParam()) << " file system here";
    dir_.emplace(*base);
  }
  // The hook is set through a free function and would outlast the fixture; without this an
  // injected fault could reach the next test.
  void TearDown() override { set_fault_hook({}); }
  const stdfs::path& root() const { return dir_->path(); }

  std::optional<test::ScratchDir> dir_;
};

TEST_P(AtomicFileWrite, CreatesAndReplacesWithMode0600AndNoTemporaryLeft) {
  auto target = root() / "module.config.json";
  // With nothing masked, the mode seen below is the one the write itself chose. Under a mask of
  // 077, even a file asked for with 0666 would end up as 0600 and pass. The old mask is put back
  // before the first assertion, since a failed ASSERT returns at once and the mask belongs to the
  // whole process.
  mode_t old_mask = ::umask(0);
  auto first = write_file_atomic(root(), ".module-config-", target, "one");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().error.text();
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(stdfs::status(target).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);

  ASSERT_TRUE(write_file_atomic(root(), ".module-config-", target, "two, longer").has_value());
  EXPECT_EQ(read_file(target), "two, longer");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"module.config.json"});
}

TEST_P(AtomicFileWrite, AnOpenDirectoryIsWrittenThroughItsHandle) {
  stdfs::create_directory(root() / "held");
  auto held = open_directory(root() / "held");
  ASSERT_TRUE(held.has_value());
  // The handle, not the path, decides where the file lands.
  stdfs::rename(root() / "held", root() / "moved");
  ASSERT_TRUE(write_file_atomic(*held, ".module-config-", "module.config.json", "one").has_value());
  ASSERT_TRUE(write_file_atomic(*held, ".module-config-", "module.config.json", "two").has_value());
  EXPECT_EQ(read_file(root() / "moved" / "module.config.json"), "two");
  EXPECT_EQ(names_in(root() / "moved"), std::vector<std::string>{"module.config.json"});
  // None of these is a plain name inside the held directory: nothing, the directory itself, its
  // parent, and an entry one level down.
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    auto w = write_file_atomic(*held, ".module-config-", bad, "x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().error.text(), "target is not a file in the given directory");
  }
}

TEST_P(AtomicFileWrite, RefusesALinkAtAnyComponentOfTheDirectory) {
  stdfs::create_directories(root() / "real" / "system");
  stdfs::create_directory_symlink(root() / "real", root() / "link");
  stdfs::create_directory_symlink(root() / "real" / "system", root() / "real" / "sys-link");
  // The link stands in the middle of the path, at its end below a real folder, and at its end
  // directly under the root.
  for (const auto& dir : {root() / "link" / "system", root() / "real" / "sys-link", root() / "link"}) {
    SCOPED_TRACE(dir.string());
    auto w = write_file_atomic(dir, ".module-config-", dir / "module.config.json", "x");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, AtomicWriteFailure::Kind::kWrite);
    EXPECT_TRUE(w.error().error.os_error == ELOOP || w.error().error.os_error == ENOTDIR) << w.error().error.text();
  }
  EXPECT_TRUE(stdfs::is_empty(root() / "real" / "system"));
  // This path leads back to the real folder, so it is refused for containing "..", not for where
  // it ends up.
  auto up = write_file_atomic(root() / "real" / ".." / "real", "p", root() / "real" / ".." / "real" / "f", "x");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().error.text(), "directory path contains parent traversal");
}

// A rename swaps the directory entry itself, so the link is what gets replaced. Opening the target
// name for writing would have followed it and overwritten the outside file.
TEST_P(AtomicFileWrite, ReplacesALinkAtTheTargetNameInsteadOfWritingThroughIt) {
  std::ofstream(root() / "outside") << "outside";
  stdfs::create_symlink(root() / "outside", root() / "settings.json");
  ASSERT_TRUE(write_file_atomic(root(), ".module-git-", root() / "settings.json", "new").has_value());
  EXPECT_FALSE(stdfs::is_symlink(root() / "settings.json"));
  EXPECT_EQ(read_file(root() / "settings.json"), "new");
  EXPECT_EQ(read_file(root() / "outside"), "outside");
}

TEST_P(AtomicFileWrite, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    Op op;
    AtomicWriteFailure::Kind kind;
  };
  // Every step up to and including the rename is failed in turn. Only the rename reports kPersist;
  // the earlier ones report kWrite.
  for (Case c :
       {Case{Op::kCreateFile, AtomicWriteFailure::Kind::kWrite},
        Case{Op::kChangeMode, AtomicWriteFailure::Kind::kWrite}, Case{Op::kWrite, AtomicWriteFailure::Kind::kWrite},
        Case{Op::kSyncFile, AtomicWriteFailure::Kind::kWrite}, Case{Op::kRename, AtomicWriteFailure::Kind::kPersist}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    auto target = root() / "settings.json";
    // Each round starts again from known old contents, so one step's result cannot hide another's.
    std::ofstream(target, std::ios::trunc) << "old";
    // Zero lets an operation go ahead, so the steps before the chosen one really run and may leave
    // a temporary file to clean up. EIO is 5 on Linux, which gives the error text expected below.
    set_fault_hook([&](Op op, std::string_view) { return op == c.op ? EIO : 0; });
    auto w = write_file_atomic(root(), ".module-git-", target, "new");
    set_fault_hook({});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind, c.kind);
    EXPECT_EQ(w.error().error.text(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"settings.json"});
  }
}

// By the time the directory is synced the new file already has its name. A caller therefore cannot
// tell from kPersist which contents are in place: a failed rename leaves the old ones, this
// failure the new ones.
TEST_P(AtomicFileWrite, AFailedDirectorySyncAfterTheRenameIsReportedAsPersist) {
  auto target = root() / "settings.json";
  set_fault_hook([](Op op, std::string_view) { return op == Op::kSyncDirectory ? EIO : 0; });
  auto w = write_file_atomic(root(), ".module-git-", target, "new");
  set_fault_hook({});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, AtomicWriteFailure::Kind::kPersist);
  EXPECT_EQ(read_file(target), "new");
}

// Lying somewhere below the directory is not enough: a/f is under the root, but its parent is a,
// so nothing is written.
TEST_P(AtomicFileWrite, TargetMustLieInTheDirectory) {
  stdfs::create_directory(root() / "a");
  auto w = write_file_atomic(root(), ".p-", root() / "a" / "f", "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().error.text(), "target is not a file in the given directory");
  EXPECT_TRUE(stdfs::is_empty(root() / "a"));
}

INSTANTIATE_TEST_SUITE_P(Fs, AtomicFileWrite, ::testing::Values(FsKind::kTmpfs, FsKind::kDisk),
                         [](const auto& info) { return std::string(test::fs_kind_name(info.param)); });

TEST(OpenPathNoFollow, WalksComponentsAndRefusesLinksAndParentTraversal) {
  auto base = test::scratch_base(FsKind::kDisk);
  ASSERT_TRUE(base.has_value());
  test::ScratchDir tmp(*base);
  stdfs::create_directories(tmp.path() / "a" / "b");
  stdfs::create_directory_symlink(tmp.path() / "a", tmp.path() / "l");
  std::ofstream(tmp.path() / "a" / "file") << "x";

  EXPECT_TRUE(open_path_nofollow(tmp.path() / "a" / "b").has_value());
  // Doubled slashes, "." and a trailing slash are accepted; only ".." is refused for its spelling.
  EXPECT_TRUE(open_path_nofollow(tmp.path().string() + "//a/./b/").has_value());

  struct Case {
    stdfs::path path;
    PathOpenError::Stage stage;
    // Zero for parent traversal, which is reported without a system error.
    int os_error;
  };
  // Linux answers ENOTDIR for a link opened as a directory without following.
  for (const auto& c : {Case{tmp.path() / "l" / "b", PathOpenError::Stage::kComponent, ENOTDIR},
                        Case{tmp.path() / "l", PathOpenError::Stage::kComponent, ENOTDIR},
                        Case{tmp.path() / "a" / "file", PathOpenError::Stage::kComponent, ENOTDIR},
                        Case{tmp.path() / "a" / "missing", PathOpenError::Stage::kComponent, ENOENT},
                        Case{tmp.path() / "a" / ".." / "a", PathOpenError::Stage::kParentTraversal, 0}}) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_path_nofollow(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().stage, c.stage);
    EXPECT_EQ(opened.error().error.os_error, c.os_error);
  }
}

}  // namespace
}  // namespace kavro::fs
