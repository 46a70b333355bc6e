// Bound writes and the bound move and delete, through a signed-in request
// session of the real kernel schema and real files: what is published, what
// a refusal leaves, and how a failed sync after the change is reported.

#include "repo/bound_write.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "file_helpers.hpp"
#include "file_world.hpp"
#include "fs/fault_injection.hpp"
#include "repo/bound_file_change.hpp"
#include "repo/repo_access.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

namespace stdfs = std::filesystem;
using test::run;

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class BoundWriteTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::set_fault_hook({}); }
  test::FileWorld world_;
};

TEST_F(BoundWriteTest, ChunksPublishUnderTheNormalisedNameReplacingTheOldFile) {
  const auto boss = world_.session_as("boss");
  world_.put_file("docs/Plan.md", "old");
  auto write = run(begin_bound_write(boss, "docs/Plan.MD", 64));
  ASSERT_TRUE(write) << write.error().text();
  for (std::string_view chunk : {"new ", "", "bytes"}) ASSERT_TRUE(write_bound_chunk(*write, chunk));
  // Nothing shows under the target name before the commit.
  EXPECT_EQ(test::read_file(world_.module_dir() / "docs/Plan.md"), "old");
  auto committed = run(commit_bound_write(std::move(*write)));
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->committed_path, "docs/Plan.md");
  EXPECT_EQ(committed->sha256, crypto::sha256_hex("new bytes"));
  EXPECT_EQ(committed->size, 9u);
  EXPECT_EQ(test::read_file(world_.module_dir() / "docs/Plan.md"), "new bytes");
  EXPECT_EQ(names_in(world_.module_dir() / "docs"), (std::set<std::string>{"Plan.md"}));
}

TEST_F(BoundWriteTest, RefusalsLeaveTheTargetAndNoTemporaryFile) {
  const auto boss = world_.session_as("boss");
  const auto alice = world_.session_as("alice");
  world_.put_file("w/keep.md", "keep");

  // Over the limit: refused at the chunk, and the write can only be dropped.
  {
    auto write = run(begin_bound_write(boss, "w/keep.md", 4));
    ASSERT_TRUE(write);
    auto over = write_bound_chunk(*write, "12345");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "upload exceeded maximum size of 4 bytes");
  }
  // A grant withdrawn while the bytes were written stops the publication.
  const auto grant = world_.grant("w/", "write");
  auto write = run(begin_bound_write(alice, "w/keep.md", 64));
  ASSERT_TRUE(write) << write.error().text();
  ASSERT_TRUE(write_bound_chunk(*write, "changed"));
  world_.revoke(grant);
  auto committed = run(commit_bound_write(std::move(*write)));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "target record is not authorized to write: w/keep.md");

  // Refused before anything on disk: no folder is made for a refused write.
  auto refused = run(begin_bound_write(alice, "new/folder/a.md", 64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kUnauthorized);
  EXPECT_FALSE(stdfs::exists(world_.module_dir() / "new"));

  EXPECT_EQ(test::read_file(world_.module_dir() / "w/keep.md"), "keep");
  EXPECT_EQ(names_in(world_.module_dir() / "w"), (std::set<std::string>{"keep.md"}));
}

TEST_F(BoundWriteTest, AShrinkingReplacementPassesAboveTheCap) {
  const auto boss = world_.session_as("boss");
  world_.put_file("cap/big.md", std::string(200, 'b'));
  world_.sql("RETURN fn::module_storage_cap_set(100);");
  auto shrink = run(begin_bound_write(boss, "cap/big.md", 1024));
  ASSERT_TRUE(shrink);
  ASSERT_TRUE(write_bound_chunk(*shrink, std::string(150, 's')));
  auto shrunk = run(commit_bound_write(std::move(*shrink)));
  ASSERT_TRUE(shrunk) << shrunk.error().text();

  auto same = run(begin_bound_write(boss, "cap/big.md", 1024));
  ASSERT_TRUE(same);
  ASSERT_TRUE(write_bound_chunk(*same, std::string(150, 'x')));
  auto refused = run(commit_bound_write(std::move(*same)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kStorageCap);
  EXPECT_EQ(test::read_file(world_.module_dir() / "cap/big.md"), std::string(150, 's'));
}

TEST_F(BoundWriteTest, MoveAndDeleteReportAFailedSyncAsUnknown) {
  world_.put_file("m/a.md", "a");
  world_.put_file("m/b.md", "b");
  auto root = open_repo_path(world_.session_as("boss").repo_target());
  ASSERT_TRUE(root);
  auto dir = open_repo_dir_nofollow(*root, {"m"});
  ASSERT_TRUE(dir && dir->has_value());
  const fs::DirFd& m = ***dir;

  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncDirectory ? EIO : 0; });
  auto moved = move_bound_repo_file(m, "a.md", m, "c.md", "m/a.md", "m/c.md", true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), RepoCommitError::Kind::kMoveUnknown);
  EXPECT_EQ(moved.error().text(), "move durability is unknown for m/a.md -> m/c.md: Input/output error (os error 5)");
  auto deleted = delete_bound_repo_file(m, "b.md", "m/b.md");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "deletion durability is unknown for m/b.md: Input/output error (os error 5)");
  fs::set_fault_hook({});
  // Both changes are on disk: that is why they are unknown, not failed.
  EXPECT_EQ(names_in(world_.module_dir() / "m"), (std::set<std::string>{"c.md"}));

  auto absent = delete_bound_repo_file(m, "b.md", "m/b.md");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

}  // namespace
}  // namespace kavro::repo
