// The confirmed folder delete and move: only the reviewed tree is acted on,
// the operand checks, the folder-level limit of a move and the refusals that
// leave everything as it was.

#include "repo/dir_confirmed_operation.hpp"

#include <gtest/gtest.h>

#include "dir_fs_fixture.hpp"
#include "dir_ops_world.hpp"
#include "repo/dir_walk.hpp"
#include "repo/directory_listing.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

using namespace testing;
using Kind = RepoErrorCode::Kind;
using Paths = std::vector<std::string>;

// Gives the digest of the tree as it stands at the moment of the call, in the form the confirmed
// operation expects as its revision. A failed walk throws, so the test stops there and never goes
// on with a meaningless revision.
std::string revision_of(const ScratchRoot& scratch, std::string_view path) {
  auto inv = walk_repo_directory(scratch.open_root(), path);
  if (!inv) throw std::runtime_error(std::string(inv.error().code()));
  return directory_inventory_digest(*inv);
}

// Runs the asynchronous operation to its end and returns its report. Without a destination it
// deletes the folder, with one it moves the folder there.
std::expected<DirectoryOperationReport, RepoErrorCode> confirm(const request::RequestSession& session, std::string path,
                                                               std::string revision,
                                                               std::optional<std::string> destination = {}) {
  return test::run(
      confirmed_directory_operation(session, std::move(path), std::move(revision), std::move(destination)));
}

TEST(OptionalDirPath, AcceptsOnlyTheExactCanonicalForm) {
  struct Case {
    std::string_view path;
    bool allow_root, ok;
  };
  // The path must already be canonical; nothing is repaired. "docs/" is refused here although
  // checked_repo_dir_path would trim it. The bytes c2 9f encode U+009F, a control character
  // outside ASCII, so a check of the low byte range alone would miss it. The empty path is valid
  // only where the caller allows the root.
  const Case cases[] = {
      {"docs", false, true},
      {"docs/a b", false, true},
      {"docs/", false, false},
      {"", false, false},
      {"", true, true},
      {"/docs", false, false},
      {"docs//a", false, false},
      {"docs/./a", false, false},
      {"docs/\ta", false, false},
      {"docs/a\xc2\x9f", false, false},
      {"docs/.git", false, false},
      {"modules/child", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = optional_dir_path(c.path, c.allow_root);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (checked) {
      // An accepted path comes back byte for byte.
      EXPECT_EQ(*checked, c.path);
    } else {
      EXPECT_EQ(checked.error(), RepoErrorCode(Kind::kInvalidPath));
    }
  }
}

TEST(EnsureDestinationAbsent, AnyExistingEntryCounts) {
  ScratchRoot scratch;
  write_file(scratch.root() / "archive/file.md", "");
  // The link leads nowhere, so an existence check that follows links would wrongly call this name
  // free.
  stdfs::create_symlink("nowhere", scratch.root() / "archive/dangling");
  const auto root = scratch.open_root();
  struct Case {
    std::string_view destination;
    std::optional<Kind> want;
  };
  // No kind means that the destination is free. The parent must exist as a directory: a missing
  // one gives kNotFound, a file in its place gives kUnavailable.
  const Case cases[] = {
      {"archive/new", std::nullopt},
      {"archive/file.md", Kind::kAlreadyExists},
      {"archive/dangling", Kind::kAlreadyExists},
      {"archive", Kind::kAlreadyExists},
      {"missing/new", Kind::kNotFound},
      {"archive/file.md/new", Kind::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = ensure_destination_absent(root, c.destination);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().code();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), RepoErrorCode(*c.want));
    }
  }
}

// Holds a small tree with docs/a as the operand and an empty archive as the place to move it to.
// The tests rely on alice being allowed to change both docs and archive, but not a folder named
// other.
class ConfirmedOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "docs/a/x.md", "x");
    write_file(root() / "docs/a/sub/y.md", "y");
    stdfs::create_directory(root() / "archive");
    alice_ = test::session_as("alice", root());
  }
  [[nodiscard]] stdfs::path root() const { return scratch_.root(); }

  ScratchRoot scratch_;
  request::RequestSession alice_;
};

TEST_F(ConfirmedOperation, DeletesAndMovesTheReviewedTree) {
  // The revision is taken right before each operation. After the move the tree lives under another
  // path, so the delete below takes a new one.
  auto moved = confirm(alice_, "docs/a", revision_of(scratch_, "docs/a"), "archive/b");
  ASSERT_TRUE(moved) << moved.error().code();
  EXPECT_EQ(moved->state, DirectoryOperationState::kCommitted);
  EXPECT_EQ(tree_of(root()),
            (Paths{"archive", "archive/b", "archive/b/sub", "archive/b/sub/y.md", "archive/b/x.md", "docs"}));

  auto deleted = confirm(alice_, "archive/b", revision_of(scratch_, "archive/b"));
  ASSERT_TRUE(deleted) << deleted.error().code();
  EXPECT_EQ(deleted->state, DirectoryOperationState::kCommitted);
  // Files come first, then directories with a trailing slash, the deeper before the one that holds
  // it: a directory can only be removed once it is empty.
  EXPECT_EQ(deleted->affected_paths, (Paths{"archive/b/sub/y.md", "archive/b/x.md", "archive/b/sub/", "archive/b/"}));
  EXPECT_EQ(tree_of(root()), (Paths{"archive", "docs"}));
}

TEST_F(ConfirmedOperation, ARevisionThatNoLongerMatchesChangesNothing) {
  const std::string reviewed = revision_of(scratch_, "docs/a");
  std::string upper = reviewed;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, reviewed);  // a digest without a letter is absurdly unlikely

  struct Case {
    std::string_view name;
    std::string revision;
  };
  // A malformed revision gets the same answer as an outdated one, so callers have one refusal to
  // handle. The upper-case entry shows that hex digits are not compared without regard to case.
  const Case malformed[] = {
      {"upper-case hex", upper},
      {"short", reviewed.substr(1)},
      {"not hex", std::string(64, 'g')},
      {"empty", ""},
  };
  const Paths before = tree_of(root());
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    auto r = confirm(alice_, "docs/a", c.revision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RepoErrorCode(Kind::kStaleRevision));
  }

  // The edit keeps the file's path, so the listing taken before it must still match at the end,
  // while the reviewed digest no longer does.
  write_file(root() / "docs/a/x.md", "edited after the review");
  auto r = confirm(alice_, "docs/a", reviewed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RepoErrorCode(Kind::kStaleRevision));
  // The move is bound to the reviewed revision just as the delete is.
  r = confirm(alice_, "docs/a", reviewed, "archive/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RepoErrorCode(Kind::kStaleRevision));
  EXPECT_EQ(tree_of(root()), before);
}

TEST_F(ConfirmedOperation, RefusalsBeforeAnyChange) {
  // The entries added next lie outside docs/a, so this revision stays current for it and cannot be
  // what causes the refusals there.
  const std::string revision = revision_of(scratch_, "docs/a");
  write_file(root() / "other/x.md", "x");
  write_file(root() / "archive/taken/z.md", "z");
  const Paths before = tree_of(root());
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> destination;
    Kind want;
  };
  // The cases also fix which refusal wins. "docs" exists, yet moving docs/a onto it is
  // kInvalidPath, not kAlreadyExists. The operand "other" comes with the revision of docs/a, yet
  // the answer is kForbidden, not kStaleRevision.
  const Case cases[] = {
      {"destination exists", "docs/a", "archive/taken", Kind::kAlreadyExists},
      {"no write at the destination", "docs/a", "other/b", Kind::kForbidden},
      {"no grant on the operand", "other", std::nullopt, Kind::kForbidden},
      {"root operand", "", std::nullopt, Kind::kInvalidPath},
      {"trailing slash", "docs/a/", std::nullopt, Kind::kInvalidPath},
      {"into itself", "docs/a", "docs/a/sub/b", Kind::kInvalidPath},
      {"onto itself", "docs/a", "docs/a", Kind::kInvalidPath},
      {"onto its parent", "docs/a", "docs", Kind::kInvalidPath},
      {"missing operand", "docs/missing", std::nullopt, Kind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = confirm(alice_, c.path, revision, c.destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RepoErrorCode(c.want));
  }
  // One comparison after the loop is enough: a change made by any of the cases would still show
  // here.
  EXPECT_EQ(tree_of(root()), before);
}

// The limit applies to the deepest folder after the move, not just to the destination itself.
TEST(ConfirmedOperationDepth, MoveDeeperThanCaptureAllowsIsRefused) {
  const auto where = test::fresh_dir_ops_database();
  // Lowers the limit to three levels, so a shallow tree is enough to go past it.
  test::expect_ok(test::root_sql(where, "UPSERT files_settings:current SET snapshot_depth_max = 3;"));
  ScratchRoot scratch;
  stdfs::create_directories(scratch.root() / "a/b");
  stdfs::create_directories(scratch.root() / "x/y");
  auto boss = test::session_as(where, "boss", scratch.root());
  const Paths before = tree_of(scratch.root());

  // x/y/z has three levels and passes; x/y/z/b has four.
  auto r = confirm(boss, "a", revision_of(scratch, "a"), "x/y/z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "invalid_path");
  // The message names both numbers: four levels reached, three allowed.
  EXPECT_EQ(repo_error_message(r.error()), depth_limit_message(4, 3));
  EXPECT_EQ(tree_of(scratch.root()), before);

  // Settings that cannot be read refuse the operation.
  test::expect_ok(test::root_sql(where,
                                 "DEFINE FUNCTION OVERWRITE fn::files_settings_get() { THROW "
                                 "'gone'; } PERMISSIONS FULL;"));
  auto fresh = test::session_as(where, "boss", scratch.root());
  // A delete makes nothing deeper, but it is refused as well when the settings cannot be read.
  r = confirm(fresh, "a", revision_of(scratch, "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RepoErrorCode(Kind::kUnavailable));
  EXPECT_EQ(tree_of(scratch.root()), before);
}

}  // namespace
}  // namespace kavro::repo
