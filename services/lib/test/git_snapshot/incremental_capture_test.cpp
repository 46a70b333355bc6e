// The incremental capture: only the dirty paths are taken afresh on top of
// the acknowledged tree, and the result is what a full look at the files
// would give: the same tree as plain git and the changes git diff-tree -M
// lists.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "capture_fixture.hpp"
#include "crypto/sha256.hpp"
#include "git_snapshot/git_capture.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Each test sets up a module folder and a plain git reference alike. The _both helpers change the
// two together, while a bare write_file or stdfs call on module() changes the module alone.
class IncrementalTest : public CaptureTest {
 protected:
  // The acknowledged tree of the module as it is now.
  std::string acknowledge() {
    // No earlier tree is given, so this takes the whole module. On failure the check is recorded
    // and an empty string comes back, which the callers' comparison with reference_tree() then
    // stops on.
    auto full = capture_git_snapshot(capture_root(), std::nullopt);
    EXPECT_TRUE(full) << full.error().text();
    return full ? full->tree : std::string();
  }
};

TEST_F(IncrementalTest, AnEditARenameAndADeleteListWhatDiffTreeLists) {
  const std::string long_text(400, 'r');
  write_both("README.md", "# Module\n");
  write_both("docs/a.md", "alpha\n");
  write_both("docs/b.md", long_text + "\n");
  write_both("docs/c.md", "gone soon\n");
  write_both("notes/keep.md", "kept\n");
  const std::string base = acknowledge();
  // Both sides must start equal. Otherwise a later mismatch could come from the setup and not from
  // the incremental capture.
  ASSERT_EQ(base, reference_tree());

  write_both("docs/a.md", "alpha, edited\n");
  rename_both("docs/b.md", "archive/b-renamed.md");
  remove_both("docs/c.md");
  write_both("docs/new.md", "new\n");
  const std::string after = reference_tree();

  // A rename needs both its ends in the list: docs/b.md so that the old path leaves the tree,
  // archive so that the file enters under its new one. docs/a.md is named twice to show that a
  // repeat adds no second change.
  auto capture = capture_incremental_git_snapshot(
      capture_root(), base, {"docs/a.md", "docs/b.md", "archive", "docs/c.md", "docs/new.md", "docs/a.md"});
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, after);
  EXPECT_EQ(change_lines(capture->changes), reference_changes(base, after));
  // Spelled out as well as compared with git, so the two cannot agree on a wrong list. The order
  // follows the path after the change: archive/b-renamed.md comes before docs/a.md although its
  // old path is docs/b.md.
  EXPECT_EQ(change_lines(capture->changes), (std::vector<std::string>{"R docs/b.md archive/b-renamed.md", "M docs/a.md",
                                                                      "D docs/c.md", "A docs/new.md"}));
  // Only the files with new content at their path come back.
  EXPECT_EQ(paths_of(capture->files), (std::vector<std::string>{"archive/b-renamed.md", "docs/a.md", "docs/new.md"}));
  // Index 1 is docs/a.md in the list just checked. The digest must be that of the edited text, not
  // of the "alpha" line the base holds.
  EXPECT_EQ(capture->files[1].sha256, crypto::sha256_hex("alpha, edited\n"));

  // A folder rename seen as its two folder paths.
  rename_both("docs", "papers");
  const std::string moved = reference_tree();
  // The base is now the tree the first incremental pass gave, so passes can follow each other
  // without a full capture between them. docs is no longer on disk, and naming it takes everything
  // the base held below it out of the tree.
  auto folder = capture_incremental_git_snapshot(capture_root(), after, {"docs", "papers"});
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->tree, moved);
  EXPECT_EQ(change_lines(folder->changes), reference_changes(after, moved));
  // Renamed files are handed on under their new paths.
  EXPECT_EQ(paths_of(folder->files), (std::vector<std::string>{"papers/a.md", "papers/new.md"}));

  // Links below a dirty root, and a dirty root that is a link, are reported;
  // the capture vouches for the links at and below its dirty roots only.
  stdfs::create_directory_symlink(module() / "notes", module() / "papers/notes-link");
  stdfs::create_symlink("README.md", module() / "top-link.md");
  auto linked = capture_incremental_git_snapshot(capture_root(), moved, {"top-link.md", "papers"});
  ASSERT_TRUE(linked) << linked.error().text();
  // The links were made in the module only, after moved was taken. An equal tree therefore shows
  // that links are reported beside the tree and not stored in it.
  EXPECT_EQ(linked->tree, moved);
  EXPECT_EQ(linked->links, (std::vector<std::string>{"papers/notes-link", "top-link.md"}));
  // The roots come back sorted, although top-link.md was passed first.
  EXPECT_EQ(linked->link_roots, (std::vector<std::string>{"papers", "top-link.md"}));
}

TEST_F(IncrementalTest, DirtyPathsMatchWhatTheFilesHoldNow) {
  struct Case {
    const char* label;
    std::vector<std::string> dirty;
    // A plain function pointer, so the lambdas below can capture nothing and reach the module and
    // the reference through their argument.
    void (*change)(IncrementalTest&);
    std::vector<std::string> files;  // captured paths handed on
  };
  const Case cases[] = {
      {"a deleted file leaves only its removal",
       {"docs/a.md"},
       [](IncrementalTest& t) { t.remove_both("docs/a.md"); },
       {}},
      {"a folder that became a file",
       {"docs"},
       [](IncrementalTest& t) {
         t.remove_both("docs");
         t.write_both("docs", "now a file\n");
       },
       {"docs"}},
      {"a file that became a folder",
       {"top.md"},
       [](IncrementalTest& t) {
         // The reverse case: the root was a file in the base and is now a folder, so the capture
         // has to walk it and hand on what lies below.
         t.remove_both("top.md");
         t.write_both("top.md/inner.md", "inner\n");
       },
       {"top.md/inner.md"}},
      {"an unchanged file changes nothing", {"docs/a.md", "top.md"}, [](IncrementalTest&) {}, {}},
      {"repeats and paths below a root are one root",
       {"docs", "docs/a.md", "docs", "docs-old"},
       [](IncrementalTest& t) {
         // docs-old only shares its first letters with docs and must stay a root of its own, while
         // docs/a.md folds into docs. In the expected files docs-old/z.md comes first because '-'
         // sorts before '/'.
         t.write_both("docs/a.md", "edited\n");
         t.write_both("docs-old/z.md", "z\n");
       },
       {"docs-old/z.md", "docs/a.md"}},
      {"a root whose parent is now a link is gone",
       {"docs/a.md"},
       [](IncrementalTest& t) {
         // docs/a.md can still be opened through the link, with its old content. The capture must
         // not follow a link in a parent folder, so the path counts as deleted. docs/b.md stays as
         // the base has it, and docs-real is not dirty, so it does not appear.
         stdfs::rename(t.module() / "docs", t.module() / "docs-real");
         stdfs::create_directory_symlink(t.module() / "docs-real", t.module() / "docs");
         // Only the dirty file leaves the tree; the rest of docs was not looked at.
         stdfs::remove(t.reference_work() / "docs/a.md");
       },
       {}},
      {"a root that is a socket is gone",
       {"docs/a.md"},
       [](IncrementalTest& t) {
         // bind fails when the path already exists, so the regular file is removed first. That
         // also gives the reference the expected result, a plain deletion.
         t.remove_both("docs/a.md");
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, (t.module() / "docs/a.md").c_str(), sizeof(address.sun_path) - 1);
         // Binding creates the socket's entry in the folder, and closing the descriptor does not
         // remove it, so the capture finds a socket where the file was.
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       },
       {}},
      {"a dirty path that never existed", {"nowhere/x.md"}, [](IncrementalTest&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The private store lies inside the module folder and goes with it, so each case must
    // acknowledge a new base after this and before its change.
    stdfs::remove_all(module());
    stdfs::remove_all(reference_work());
    write_both("top.md", "top\n");
    write_both("docs/a.md", "a\n");
    write_both("docs/b.md", "b\n");
    const std::string base = acknowledge();
    ASSERT_EQ(base, reference_tree());
    c.change(*this);
    const std::string after = reference_tree();

    auto capture = capture_incremental_git_snapshot(capture_root(), base, c.dirty);
    ASSERT_TRUE(capture) << capture.error().text();
    EXPECT_EQ(capture->tree, after);
    EXPECT_EQ(change_lines(capture->changes), reference_changes(base, after));
    EXPECT_EQ(paths_of(capture->files), c.files);
  }
}

TEST_F(IncrementalTest, ManyDirtyPathsAreAllTaken) {
  // More dirty path bytes than one git command line carries at a time.
  std::vector<std::string> dirty;
  // Each path is 5 + 4 + 1 + 90 + 3 = 103 bytes, so the 3000 of them come to 309,000 bytes. The
  // zero-padded number keeps the list in sorted order.
  for (int i = 0; i < 3000; ++i) {
    const std::string path = fmt::format("many/{:04}-{}.md", i, std::string(90, 'n'));
    write_both(path, fmt::format("{}\n", i));
    dirty.push_back(path);
  }
  // Not in the dirty list, so it can reach the new tree only through the base.
  write_both("other.md", "other\n");
  const std::string base = acknowledge();
  ASSERT_EQ(base, reference_tree());
  // The 1500 even paths go. Of the 1500 odd ones only dirty[1] is edited, so 1499 dirty paths are
  // unchanged and must not be handed on as files.
  for (int i = 0; i < 3000; i += 2) remove_both(dirty[static_cast<std::size_t>(i)]);
  write_both(dirty[1], "edited\n");
  const std::string after = reference_tree();
  auto capture = capture_incremental_git_snapshot(capture_root(), base, dirty);
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, after);
  EXPECT_EQ(change_lines(capture->changes), reference_changes(base, after));
  EXPECT_EQ(paths_of(capture->files), std::vector<std::string>{dirty[1]});
}

TEST_F(IncrementalTest, RefusalsOfTheIncrementalCapture) {
  write_file(module() / "a.md", "a\n");
  const std::string base = acknowledge();
  // The store holds this object once a.md is acknowledged, so the refusal is about its kind. The
  // ID of forty 2s below is well formed but names nothing in the store.
  const std::string blob = "78981922613b2afb6025042ff6bd878ac1994e85";
  write_file(module() / "d/d/d/d/f.md", "deep\n");
  conversion::CaptureLimits shallow;
  // d/d/d/d/f.md lies in four folders, one more than the three allowed. Naming the folder d/d/d/d
  // itself gives the same count and the same refusal.
  shallow.snapshot_depth_max = 3;
  struct Case {
    const char* label;
    std::string base;
    std::vector<std::string> dirty;
    conversion::CaptureLimits limits;
    std::string refusal;
  };
  // One bad path refuses the whole capture, even beside a good a.md. No web folder is ever made,
  // so the node_modules refusal rests on the path's text and not on what is on disk.
  const Case cases[] = {
      {"a path under node_modules",
       base,
       {"a.md", "web/node_modules/x.js"},
       {},
       "repo path is excluded from canonical projection: web/node_modules/x.js"},
      {"the empty path", base, {""}, {}, "repo path is excluded from canonical projection: "},
      {"a base that is a blob",
       blob,
       {"a.md"},
       {},
       "invalid relative directory: acknowledged Git object is not a tree"},
      {"a base the store lacks",
       std::string(40, '2'),
       {"a.md"},
       {},
       "invalid relative directory: private Git command failed; projection not acknowledged"},
      {"a malformed base", "main", {"a.md"}, {}, "invalid relative directory: invalid Git object ID"},
      // depth_max + 2 segments of folders: the file's folder is one too deep.
      {"a file root too deep",
       base,
       {"d/d/d/d/f.md"},
       shallow,
       "invalid relative directory: this path is 4 folders deep. Repository capture allows 3 folder levels "
       "(Settings → Files → Capture)."},
      {"a folder root too deep",
       base,
       {"d/d/d/d"},
       shallow,
       "invalid relative directory: this path is 4 folders deep. Repository capture allows 3 folder levels "
       "(Settings → Files → Capture)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto capture = capture_incremental_git_snapshot(capture_root(c.limits), c.base, c.dirty);
    // Must stop the case here, since error() may be read only when there is no value.
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), c.refusal);
  }
}

// A graft takes the paths from one tree and the rest from another: what a
// full pass acknowledges after passes beside it wrote some paths.
TEST_F(IncrementalTest, AGraftTakesThePathsFromOneTreeAndTheRestFromTheOther) {
  write_both("a.md", "a, first\n");
  write_both("docs/x.md", "x\n");
  write_both("docs/y.md", "y\n");
  write_both("keep.md", "kept, first\n");
  write_both("old/o.md", "o\n");
  const std::string base = acknowledge();

  // The module moves on; the reference takes only the grafted paths.
  write_file(module() / "a.md", "a, second\n");
  stdfs::remove(module() / "docs/x.md");
  write_file(module() / "docs/z.md", "z\n");
  // Changed in the module but left out of the grafted paths, so the graft must keep the first
  // text. This is the one path that sets the graft apart from later.
  write_file(module() / "keep.md", "kept, second\n");
  write_file(module() / "new/n.md", "n\n");
  stdfs::remove_all(module() / "old");
  const std::string later = acknowledge();
  // The module already holds these states. The calls bring the reference to the expected graft,
  // with keep.md still at its first text.
  write_both("a.md", "a, second\n");
  remove_both("docs/x.md");
  write_both("docs/z.md", "z\n");
  write_both("new/n.md", "n\n");
  remove_both("old");

  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  // docs is taken as a whole: x.md goes, y.md stays, z.md arrives. new/n.md needs a folder the
  // base lacks, old is absent from later and so is removed, and gone/none.md is in neither tree
  // and changes nothing.
  auto grafted = graft_tree(*module_root, base, later, {"docs", "new/n.md", "a.md", "old", "gone/none.md", "docs"});
  ASSERT_TRUE(grafted) << grafted.error().text();
  EXPECT_EQ(*grafted, reference_tree());
  EXPECT_NE(*grafted, later);

  // The two limits of a graft: no paths give the base back, and naming every top-level entry of
  // both trees gives later.
  auto none = graft_tree(*module_root, base, later, {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, base);
  auto everything = graft_tree(*module_root, base, later, {"a.md", "docs", "keep.md", "new", "old"});
  ASSERT_TRUE(everything) << everything.error().text();
  EXPECT_EQ(*everything, later);

  // Refused for the path itself, with its own error kind. The last check fails for another reason:
  // the path is fine, but the second tree ID names no object.
  const auto private_path = graft_tree(*module_root, base, later, {".kavro/dedidiv-git"});
  ASSERT_FALSE(private_path);
  EXPECT_EQ(private_path.error().kind(), repo::RepoCommitError::Kind::kExcludedPath);
  EXPECT_FALSE(graft_tree(*module_root, base, std::string(40, 'a'), {"a.md"}));
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
