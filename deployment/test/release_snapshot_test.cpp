/*
 * Checks which commit and commit time a source folder resolves to when it holds a stamp file, a
 * git repository, both or neither. The fixture prepares these two inputs through separate helpers
 * in one temporary folder, so a test can combine them before resolve_release_snapshot reads the
 * folder. Writing a stamp replaces the previous one, while commits pile up, so the order of the
 * steps within a test matters.
 */
#include "deployment/release_snapshot.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

using testing::commit_all;
using testing::git;
using testing::write;

// A success is recorded as a test failure and gives an empty string, because error() may not be
// called on a result that holds a value. The test carries on either way.
std::string refusal(const std::expected<ReleaseSnapshot, error::LibError>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().text();
}

class ReleaseSnapshotTest : public ::testing::Test {
 protected:
  void checkout() {
    testing::init_repo(tmp.path(), "https://git.example.org/r.git");
    write(tmp.path() / "a.txt", "a");
    head = commit_all(tmp.path());
    // %cI prints the committer date in strict ISO 8601 form with a time part, the form in which
    // exported_at is expected back.
    head_time = git(tmp.path(), {"log", "-1", "--format=%cI", head});
  }
  void stamp(const std::string& json) { write(tmp.path() / ".kavro-source.json", json); }

  kavro::test::TempDir tmp;
  std::string head;
  std::string head_time;
};

TEST_F(ReleaseSnapshotTest, ExportedStampAlone) {
  const std::string commit(40, 'a');
  stamp(R"({"commit":")" + commit + R"(","exported_at":"2026-03-01T10:00:00+00:00","schema":1})");
  auto r = resolve_release_snapshot(tmp.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->commit, commit);
  EXPECT_EQ(r->exported_at, "2026-03-01T10:00:00+00:00");

  stamp(R"({"commit":")" + commit + R"("})");
  EXPECT_EQ(refusal(resolve_release_snapshot(tmp.path())), "database: release snapshot has no commit time");
  stamp(R"({"commit":")" + commit + R"(","exported_at":"2026-03-01"})");
  EXPECT_EQ(refusal(resolve_release_snapshot(tmp.path())), "database: release date is not a commit time");
  // No repository was created in this test, so once the stamp is gone nothing can supply a commit.
  std::filesystem::remove(tmp.path() / ".kavro-source.json");
  EXPECT_EQ(refusal(resolve_release_snapshot(tmp.path())), "database: release snapshot has no commit");
}

TEST_F(ReleaseSnapshotTest, CheckoutFillsWhatTheStampLacks) {
  checkout();
  stamp(R"({"commit":")" + head + R"("})");
  auto known = resolve_release_snapshot(tmp.path());
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->commit, head);
  EXPECT_EQ(known->exported_at, head_time);

  // A commit the repository lacks: HEAD stands in.
  write(tmp.path() / "b.txt", "b");
  // HEAD now differs from head, which still names the first commit. The cases below can therefore
  // tell a stamped commit from a fallback to HEAD.
  const std::string second = commit_all(tmp.path());
  stamp(R"({"commit":")" + std::string(40, 'e') + R"("})");
  auto missing = resolve_release_snapshot(tmp.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->commit, second);

  // Extra keys are skipped, null counts as absent.
  stamp(R"({"commit":null,"whatever":[1,{"x":2}]})");
  auto null_commit = resolve_release_snapshot(tmp.path());
  ASSERT_TRUE(null_commit.has_value());
  EXPECT_EQ(null_commit->commit, second);

  // A date without a time part is refused even though git could tell.
  stamp(R"({"commit":")" + head + R"(","exported_at":"2026-03-01"})");
  EXPECT_EQ(refusal(resolve_release_snapshot(tmp.path())), "database: release date is not a commit time");

  // A repeated key makes the stamp unreadable: resolved from the checkout.
  stamp(R"({"commit":")" + head + R"(","commit":")" + head + R"("})");
  EXPECT_EQ(resolve_release_snapshot(tmp.path())->commit, second);
}

TEST_F(ReleaseSnapshotTest, UnbornHeadIsNotAvailable) {
  // A repository without commits: HEAD names a branch that does not exist yet, so there is no
  // commit to fall back to.
  testing::init_repo(tmp.path(), "https://git.example.org/r.git");
  EXPECT_EQ(refusal(resolve_release_snapshot(tmp.path())), "database: release commit is not available");
}

TEST(CommitTimeText, Rules) {
  EXPECT_TRUE(is_commit_time_text("2026-03-01T10:00:00Z"));
  EXPECT_FALSE(is_commit_time_text("2026-03-01"));
  EXPECT_FALSE(is_commit_time_text("2026-03-01T10:00\n"));
  // The two bytes after the T are UTF-8 for U+0085, a control character outside ASCII.
  EXPECT_FALSE(is_commit_time_text("T\xc2\x85"));
  // The length limit is 64 bytes: T plus 63 digits passes, T plus 64 does not. The text is not
  // parsed as a real date.
  EXPECT_TRUE(is_commit_time_text("T" + std::string(63, '1')));
  EXPECT_FALSE(is_commit_time_text("T" + std::string(64, '1')));
}

}  // namespace
}  // namespace kavro::deployment
