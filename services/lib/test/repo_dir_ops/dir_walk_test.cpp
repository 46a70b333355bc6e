// The bounded walk on real file systems: the exact inventory it records, the
// entries it refuses to inventory, its bounds and its reaction to a tree
// that changes under it.

#include "repo/dir_walk.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "dir_fs_fixture.hpp"
#include "repo/adjacent_temp_file.hpp"

namespace kavro::repo {
namespace {

using namespace testing;
using Kind = RepoErrorCode::Kind;

class DirWalk : public ::testing::TestWithParam<test::FsKind> {
 protected:
  DirWalk() : scratch_(GetParam()) {}
  [[nodiscard]] stdfs::path root() const { return scratch_.root(); }
  [[nodiscard]] std::expected<DirectoryInventory, RepoErrorCode> walk(std::string_view operand) const {
    return walk_repo_directory(scratch_.open_root(), operand);
  }
  [[nodiscard]] fs::SharedDirFd scratch_root() const { return scratch_.open_root(); }

 private:
  ScratchRoot scratch_;
};

std::vector<std::string> directory_paths(const DirectoryInventory& inv) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : inv.directories) out.push_back(path);
  return out;
}

std::vector<std::string> file_paths(const DirectoryInventory& inv) {
  std::vector<std::string> out;
  for (const auto& entry : inv.files) out.push_back(entry.path);
  return out;
}

TEST_P(DirWalk, RecordsEveryDirectoryAndFileWithItsStatus) {
  write_file(root() / "docs/a/x.md", "x");
  write_file(root() / "docs/a/sub/y.md", "yy");
  write_file(root() / "docs/a/B.md", "b");
  write_file(root() / "docs/a/a-b/z.md", "z");
  stdfs::create_directories(root() / "docs/a/empty");
  write_file(root() / "docs/other.md", "not below the operand");

  auto inv = walk("docs/a");
  ASSERT_TRUE(inv) << inv.error().code();
  EXPECT_EQ(inv->path, "docs/a");
  // Byte order: '-' before '/', capitals before lower case.
  EXPECT_EQ(directory_paths(*inv), (std::vector<std::string>{"docs/a", "docs/a/a-b", "docs/a/empty", "docs/a/sub"}));
  EXPECT_EQ(file_paths(*inv),
            (std::vector<std::string>{"docs/a/B.md", "docs/a/a-b/z.md", "docs/a/sub/y.md", "docs/a/x.md"}));
  EXPECT_TRUE(stat_identity_equal(inv->files.back().status, lstat_of(root() / "docs/a/x.md")));
  EXPECT_TRUE(stat_identity_equal(inv->directories.at("docs/a/sub").status, lstat_of(root() / "docs/a/sub")));
}

TEST_P(DirWalk, RevisionFollowsChangesButNotReads) {
  write_file(root() / "docs/a/x.md", "x");
  stdfs::create_directories(root() / "docs/a/sub");
  auto revision = [&] {
    auto inv = walk("docs/a");
    EXPECT_TRUE(inv);
    return inv ? directory_inventory_digest(*inv) : std::string();
  };
  const std::string first = revision();
  EXPECT_EQ(revision(), first);
  EXPECT_EQ(read_file(root() / "docs/a/x.md"), "x");
  EXPECT_EQ(revision(), first);

  // Only the modification time of the file.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "docs/a/x.md").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::string touched = revision();
  EXPECT_NE(touched, first);

  // Only the permissions of the folder.
  stdfs::permissions(root() / "docs/a/sub", stdfs::perms::owner_all);
  const std::string chmodded = revision();
  EXPECT_NE(chmodded, touched);

  // An empty folder holds one directory; the same name made again is another
  // folder.
  stdfs::create_directories(root() / "e/f");
  auto empty = walk("e/f");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->directories.size(), 1u);
  EXPECT_TRUE(empty->files.empty());
  const std::string before = directory_inventory_digest(*empty);
  stdfs::create_directory(root() / "e/g");  // keeps the old inode from being handed out again at once
  stdfs::remove(root() / "e/f");
  stdfs::create_directory(root() / "e/f");
  auto again = walk("e/f");
  ASSERT_TRUE(again);
  EXPECT_NE(directory_inventory_digest(*again), before);
}

TEST_P(DirWalk, RefusesWhatItMayNotInventoryNamingTheEntry) {
  struct Case {
    std::string_view name;
    std::string entry;  // below docs/a/sub
    void (*make)(const stdfs::path& dir);
  };
  const Case cases[] = {
      {"link to a file", "l.md", [](const stdfs::path& d) { stdfs::create_symlink("../x.md", d / "l.md"); }},
      {"link to a folder", "up", [](const stdfs::path& d) { stdfs::create_directory_symlink("..", d / "up"); }},
      {"dangling link", "gone", [](const stdfs::path& d) { stdfs::create_symlink("nowhere", d / "gone"); }},
      {"named pipe", "pipe", [](const stdfs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); }},
      {"socket", "sock",
       [](const stdfs::path& d) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = (d / "sock").string();
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       }},
      {"create in progress, not of the writer's form", ".kavro-create-0123",
       [](const stdfs::path& d) { write_file(d / ".kavro-create-0123", ""); }},
      {"git metadata", "deep/.git", [](const stdfs::path& d) { stdfs::create_directories(d / "deep/.git"); }},
      {"build output", "node_modules", [](const stdfs::path& d) { write_file(d / "node_modules/p/index.js", ""); }},
      {"excluded file", ".env", [](const stdfs::path& d) { write_file(d / ".env", ""); }},
      {"tab in a name", "a\tb.md", [](const stdfs::path& d) { write_file(d / "a\tb.md", ""); }},
      {"escape in a name", "a\x1b[0m.md", [](const stdfs::path& d) { write_file(d / "a\x1b[0m.md", ""); }},
      {"C1 control in a name", "a\xc2\x85.md", [](const stdfs::path& d) { write_file(d / "a\xc2\x85.md", ""); }},
      {"not UTF-8", "a\xff.md", [](const stdfs::path& d) { write_file(d / "a\xff.md", ""); }},
      {"blank-edged name", " lead.md", [](const stdfs::path& d) { write_file(d / " lead.md", ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root() / "docs");
    write_file(root() / "docs/x.md", "x");
    stdfs::create_directories(root() / "docs/a/sub");
    c.make(root() / "docs/a/sub");
    auto inv = walk("docs/a");
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error(), RepoErrorCode::incomplete_inventory("docs/a/sub/" + c.entry));
  }
  EXPECT_EQ(repo_error_message(RepoErrorCode::incomplete_inventory("docs/a\xff.md")),
            "directory inventory cannot be safely operated on: docs/a\xef\xbf\xbd.md");
}

// A temporary file whose writer is at work (it holds the file's lock until
// the file is published) stays and blocks the folder, named; one whose
// writer has gone (its lock free, as a killed process leaves it) is
// swept, in the operand and below it, and the folder reads as what it
// holds, with a revision the next walk finds again.
TEST_P(DirWalk, SweepsTheTemporaryFilesOfGoneWritersAndRefusesThoseAtWork) {
  write_file(root() / "docs/a/x.md", "x");
  stdfs::create_directories(root() / "docs/a/sub");
  auto at_work = create_adjacent_temp(scratch_root(), "docs/a/sub/new.md", {"docs", "a", "sub"}, "new.md", 1 << 20);
  ASSERT_TRUE(at_work);
  ASSERT_TRUE(write_adjacent_temp(*at_work, "half of it"));
  const auto in_progress = "docs/a/sub/" + at_work->temp_name();
  for (const char* step : {"while written", "once synced"}) {
    SCOPED_TRACE(step);
    auto inv = walk("docs/a");
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error(), RepoErrorCode::incomplete_inventory(in_progress));
    EXPECT_TRUE(stdfs::exists(root() / in_progress));
    if (std::string_view(step) == "while written") {
      ASSERT_TRUE(prepare_for_commit(*at_work));
    }
  }
  auto published = publish_repo_file(std::move(*at_work), fs::RenameMode::kNoReplace);
  ASSERT_TRUE(published);

  const std::vector<stdfs::path> leftovers{root() / "docs/a" / make_adjacent_temp_name(),
                                           root() / "docs/a" / make_adjacent_temp_name(),
                                           root() / "docs/a/sub" / make_adjacent_temp_name()};
  for (const auto& leftover : leftovers) write_file(leftover, std::string(4096, 'q'));
  // The folder's mode changes while the sweep removes the first leftover,
  // as a change of the folder's own status that the walk reads again (a
  // sweep's own change may fall within one tick of the clock).
  fs::set_fault_hook([&, changed = false](fs::Op op, std::string_view) mutable {
    if (op == fs::Op::kRemove && !changed) {
      changed = true;
      stdfs::permissions(root() / "docs/a", stdfs::perms::owner_all);
    }
    return 0;
  });
  auto swept = walk("docs/a");
  fs::set_fault_hook({});
  ASSERT_TRUE(swept) << repo_error_message(swept.error());
  EXPECT_EQ(file_paths(*swept), (std::vector<std::string>{"docs/a/sub/new.md", "docs/a/x.md"}));
  for (const auto& leftover : leftovers) EXPECT_FALSE(stdfs::exists(leftover)) << leftover;
  auto again = walk("docs/a");
  ASSERT_TRUE(again);
  EXPECT_EQ(directory_inventory_digest(*again), directory_inventory_digest(*swept));
}

TEST_P(DirWalk, OperandErrors) {
  write_file(root() / "docs/file.md", "x");
  stdfs::create_directories(root() / "real/a");
  stdfs::create_directory_symlink("real", root() / "linked");
  struct Case {
    std::string_view operand;
    Kind want;
  };
  const Case cases[] = {
      {"missing", Kind::kNotFound},           {"missing/a", Kind::kNotFound},       {"a/../docs", Kind::kInvalidPath},
      {"docs//a", Kind::kInvalidPath},        {"docs/file.md", Kind::kUnavailable},  // a file where a directory must be
      {"docs/file.md/x", Kind::kUnavailable},                                        // a file on the way
      {"linked/a", Kind::kUnavailable},  // a link on the way is never followed
      {"linked", Kind::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    auto inv = walk(c.operand);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error(), RepoErrorCode(c.want));
  }
}

TEST_P(DirWalk, SubdirectoryRemovedBeforeItsTurnIsNotFound) {
  write_file(root() / "docs/a/sub/y.md", "y");
  write_file(root() / "docs/a/x.md", "x");
  const stdfs::path sub = root() / "docs/a/sub";
  fs::set_fault_hook([&](fs::Op op, std::string_view name) {
    if (op == fs::Op::kOpenDirectory && name == "sub") stdfs::remove_all(sub);
    return 0;
  });
  auto inv = walk("docs/a");
  fs::set_fault_hook({});
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error(), RepoErrorCode(Kind::kNotFound));
}

TEST_P(DirWalk, FailingToOpenADirectoryIsUnavailable) {
  write_file(root() / "docs/a/sub/y.md", "y");
  fs::set_fault_hook(
      [](fs::Op op, std::string_view name) { return op == fs::Op::kOpenDirectory && name == "sub" ? EACCES : 0; });
  auto inv = walk("docs/a");
  fs::set_fault_hook({});
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error(), RepoErrorCode(Kind::kUnavailable));
}

INSTANTIATE_TEST_SUITE_P(Fs, DirWalk, ::testing::Values(test::FsKind::kTmpfs, test::FsKind::kDisk),
                         [](const auto& info) { return std::string(test::fs_kind_name(info.param)); });

// The bounds, on tmpfs only: they are counts, not file-system behaviour.
// `levels` nested folders named "d" below `dir`, made one handle at a time:
// the whole path is longer than the kernel takes in one call.
void make_chain(const fs::DirFd& dir, int levels) {
  auto made = fs::make_directory_at(dir, "d", 0700, true);
  ASSERT_TRUE(made);
  if (levels > 1) make_chain(*made, levels - 1);
}

TEST(DirWalkBounds, DepthBound) {
  ScratchRoot scratch;
  stdfs::create_directory(scratch.root() / "top");
  auto top = fs::open_directory(scratch.root() / "top");
  ASSERT_TRUE(top);
  make_chain(*top, 1024);
  auto inv = walk_repo_directory(scratch.open_root(), "top");
  ASSERT_TRUE(inv) << inv.error().code();
  EXPECT_EQ(inv->directories.size(), 1025u);

  make_chain(*top, 1025);
  inv = walk_repo_directory(scratch.open_root(), "top");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind(), Kind::kIncompleteInventory);
  // The folder one level too deep.
  EXPECT_EQ(std::count(inv.error().entry().begin(), inv.error().entry().end(), '/'), 1025);
  // The scratch directory's own cleanup works on whole paths.
  EXPECT_TRUE(fs::remove_tree_at(*scratch.open_root(), "top"));
}

void make_files(const stdfs::path& dir, int count) {
  stdfs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST(DirWalkBounds, EntryBound) {
  ScratchRoot scratch;
  make_files(scratch.root() / "big", 99999);
  auto inv = walk_repo_directory(scratch.open_root(), "big");
  ASSERT_TRUE(inv) << inv.error().code();
  EXPECT_EQ(inv->files.size(), 99999u);

  make_files(scratch.root() / "big", 100000);
  inv = walk_repo_directory(scratch.open_root(), "big");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind(), Kind::kIncompleteInventory);
  EXPECT_TRUE(inv.error().entry().starts_with("big/f")) << inv.error().entry();

  // Directories waiting in the queue count as well: 99,998 files and two
  // subfolders pass the bound while the second subfolder is found.
  stdfs::remove_all(scratch.root() / "big");
  make_files(scratch.root() / "big", 99998);
  stdfs::create_directories(scratch.root() / "big/s1");
  stdfs::create_directories(scratch.root() / "big/s2");
  inv = walk_repo_directory(scratch.open_root(), "big");
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().kind(), Kind::kIncompleteInventory);
}

}  // namespace
}  // namespace kavro::repo
