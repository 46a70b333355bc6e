// One module tree brought from engine commit to engine commit with the real
// git: the first refresh without a base, an administrator's edit kept while
// the engine's changes land, nothing written when already current, the
// retirement of an old documentation folder, and the summary line.

#include "module_refresh/root_refresh.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "file_helpers.hpp"
#include "temp_dir.hpp"
#include "text/join.hpp"

namespace kavro::module_refresh {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// These tests refresh a module tree from a real git repository and check the files, the stored
// record and the summary text afterwards. World holds the engine repository, the module root and
// the record path in one temporary folder, so refreshes within a test build on each other: the
// record left by one call gives the next its base. A test therefore puts files, commits,
// refreshes, edits the module and repeats in that order. The later tests call the pruning, layout
// and summary functions directly, without a World.
struct World {
  // This must stay the first member: the paths below are built from it, and members are destroyed
  // in reverse order, so the folder outlives the engine repository inside it.
  test::TempDir tmp;
  test::EngineRepo engine{tmp.path() / "engine"};
  stdfs::path root = tmp.path() / "module";
  stdfs::path record = tmp.path() / "state" / "root-tree.json";

  // The module root is created here but the record's state folder is not, so a first refresh
  // starts with neither a record nor a folder for it.
  World() { stdfs::create_directories(root); }

  std::expected<TreeRefreshOutcome, RefreshError> refresh(std::optional<PriorTree> prior = std::nullopt) {
    return refresh_module_tree(engine.dir(), root, record, std::move(prior), true);
  }
  // A failed refresh becomes text as well, so a test that expects a summary line shows the error
  // in its mismatch instead of reading an outcome that is not there.
  std::string summary(std::optional<PriorTree> prior = std::nullopt) {
    auto outcome = refresh(std::move(prior));
    if (!outcome) return "error: " + outcome.error().text();
    return summarize_refresh(*outcome);
  }
};

// Nine characters is the length at which the summary line cuts commits. A shorter string comes
// back whole.
std::string short9(const std::string& commit) { return commit.substr(0, 9); }

TEST(RefreshModuleTree, MovesCommitByCommitKeepingTheAdministratorsEdit) {
  World w;
  w.engine.put("root", "docs/guide.md", "guide v1\n");
  w.engine.put("root", "notes.md", "notes v1\n");
  w.engine.put("root", "old.md", "old\n");
  const auto c1 = w.engine.commit();

  // Three files were put, but four are adopted: system/declaration.json was not put by this test
  // and comes with the engine fixture. With no record and no prior tree the line says "unknown
  // base".
  EXPECT_EQ(w.summary(), "root tree refreshed (unknown base) → " + short9(c1) +
                             ": 4 updated, 0 removed, 0 administrator edits kept, 0 conflicts (adopted: docs/guide.md, "
                             "notes.md, old.md, system/declaration.json; removed: )");
  EXPECT_EQ(read_file(w.root / "docs/guide.md"), "guide v1\n");

  // The two edits meet different engine changes. notes.md changes on both sides and must end as a
  // conflict, while old.md is edited here and dropped by the engine and must end as kept.
  // docs/guide.md is left alone so that its new version can land.
  write_file(w.root / "notes.md", "my notes\n");
  write_file(w.root / "old.md", "kept by me\n");
  w.engine.put("root", "docs/guide.md", "guide v2\n");
  w.engine.put("root", "notes.md", "notes v2\n");
  w.engine.drop("root", "old.md");
  w.engine.put("root", "new.md", "new\n");
  const auto c2 = w.engine.commit();

  // No prior tree is passed, so the base has to come from the record the first refresh stored.
  // That is why record.previous must be c1.
  auto second = w.refresh();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(second->kind, TreeRefreshOutcome::Kind::kRefreshed);
  const auto& record = second->record;
  EXPECT_EQ(record.previous, c1);
  EXPECT_EQ(record.commit, c2);
  // system/declaration.json is missing from this list because it did not change between the two
  // commits, although the first refresh had adopted it.
  EXPECT_EQ(record.updated, (std::vector<std::string>{"docs/guide.md", "new.md"}));
  EXPECT_EQ(record.kept, (std::vector<std::string>{"old.md"}));
  EXPECT_EQ(record.conflicts, (std::vector<std::string>{"notes.md"}));
  EXPECT_EQ(summarize_refresh(*second),
            "root tree refreshed " + short9(c1) + " → " + short9(c2) +
                ": 2 updated, 0 removed, 1 administrator edits kept, 1 conflicts (kept as edited: notes.md) "
                "(adopted: docs/guide.md, new.md; removed: )");
  EXPECT_EQ(read_file(w.root / "notes.md"), "my notes\n");
  EXPECT_EQ(read_file(w.root / "docs/guide.md"), "guide v2\n");
  // The result has two layers, a read that may fail and a record that may not exist, so both are
  // checked before the double dereference. The stored record must equal the returned one, since
  // the next refresh works from the stored one.
  auto stored = read_tree_record(w.record);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, record);

  // Already current: nothing in the tree or the state is written.
  test::age_tree({w.root, w.record.parent_path()});
  EXPECT_EQ(w.summary(), "root tree already at engine source " + short9(c2));
  EXPECT_EQ(test::written_since_aged({w.root, w.record.parent_path()}), std::vector<std::string>{});
}

TEST(RefreshModuleTree, PriorTreeIsTheBaseWhenNoRecordExists) {
  World w;
  w.engine.put("root", "a.md", "a1\n");
  const auto c1 = w.engine.commit();
  w.engine.put("root", "a.md", "a2\n");
  const auto c2 = w.engine.commit();
  // Placed from c1, edited nowhere: the engine's change is adopted. With a
  // commit the engine does not have, the prior tree's digests are the base.
  write_file(w.root / "a.md", "a1\n");
  // The digest is that of "a1\n", the very bytes in the working file, so the file counts as
  // unedited and the engine's "a2\n" may replace it.
  PriorTree prior{"0000000000000000000000000000000000000000", {{"a.md", content_digest("a1\n")}}};
  auto outcome = w.refresh(prior);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->record.previous, prior.commit);
  EXPECT_EQ(read_file(w.root / "a.md"), "a2\n");
  // This is what the prior tree buys: with no base, a working file that differs from upstream
  // would be listed as a conflict and keep its bytes.
  EXPECT_EQ(outcome->record.conflicts, std::vector<std::string>{});
  (void)c1;
  (void)c2;
}

TEST(RefreshModuleTree, RetiredDocsFolderDropsUnchangedFilesAndMovesEdits) {
  World w;
  w.engine.put("root", "database-docs/a.md", "A\n");
  w.engine.put("root", "database-docs/b.md", "B\n");
  w.engine.put("root", "index.md", "see [a](database-docs/b.md)\n");
  const auto c1 = w.engine.commit();
  ASSERT_TRUE(w.refresh());

  // The three files of the folder now stand for three situations: a.md is as installed, b.md is
  // edited, and mine.md was never the engine's.
  write_file(w.root / "database-docs/b.md", "B edited\n");
  write_file(w.root / "database-docs/mine.md", "only mine\n");
  w.engine.drop("root", "database-docs/a.md");
  w.engine.drop("root", "database-docs/b.md");
  w.engine.put("root", "system/database-docs/a.md", "A2\n");
  const auto c2 = w.engine.commit();

  auto outcome = w.refresh();
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto& record = outcome->record;
  // Just the unchanged a.md counts as removed. The edited b.md and the local mine.md are moved,
  // and the updated list names them at their new paths.
  EXPECT_EQ(record.removed, std::vector<std::string>{"database-docs/a.md"});
  auto updated = record.updated;
  // Sorting a copy keeps the test independent of the order in which the steps append to the list.
  std::sort(updated.begin(), updated.end());
  EXPECT_EQ(updated, (std::vector<std::string>{"system/database-docs/a.md", "system/database-docs/b.md",
                                               "system/database-docs/mine.md"}));
  // The folder itself must go too, not just the files in it.
  EXPECT_FALSE(stdfs::exists(w.root / "database-docs"));
  EXPECT_EQ(read_file(w.root / "system/database-docs/b.md"), "B edited\n");
  EXPECT_EQ(read_file(w.root / "system/database-docs/mine.md"), "only mine\n");
  EXPECT_EQ(read_file(w.root / "system/database-docs/a.md"), "A2\n");
  // The link to the moved file followed it.
  EXPECT_EQ(read_file(w.root / "index.md"), "see [a](system/database-docs/b.md)\n");
  (void)c1;
  (void)c2;
}

TEST(RefreshModuleTree, RetirementRefusesLinksAndDifferingDestinations) {
  {
    World w;
    const auto c1 = w.engine.commit();
    ASSERT_TRUE(w.refresh());
    write_file(w.tmp.path() / "outside.md", "x");
    stdfs::create_directories(w.root / "system-docs");
    // The link sits in system-docs, a second folder name treated as retired. Moving or deleting it
    // is refused, and the error gives its full path.
    stdfs::create_symlink(w.tmp.path() / "outside.md", w.root / "system-docs/link.md");
    auto outcome = w.refresh();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "retired documentation " + (w.root / "system-docs/link.md").string() + " is a symlink; preserved");
    (void)c1;
  }
  {
    World w;
    w.engine.commit();
    ASSERT_TRUE(w.refresh());
    // Both places hold a file with the same name and different bytes, so moving the old one would
    // overwrite "two" and dropping it would lose "one". The refresh has to stop with both in
    // place.
    write_file(w.root / "database-docs/x.md", "one");
    write_file(w.root / "system/database-docs/x.md", "two");
    auto outcome = w.refresh();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "retired documentation: system/database-docs/x.md and database-docs/x.md both exist and differ; "
              "neither was changed");
  }
}

TEST(RefreshModuleTree, FailuresNameTheirStep) {
  World w;
  const auto c1 = w.engine.commit();
  {
    auto outcome = refresh_module_tree(w.tmp.path() / "missing", w.root, w.record, std::nullopt, true);
    ASSERT_FALSE(outcome);
    // Just the prefix is compared, because the text after it depends on the underlying failure.
    EXPECT_TRUE(outcome.error().text().starts_with("resolve engine source repository: ")) << outcome.error().text();
  }
  {
    // The core package is missing its kernel contract at this commit.
    w.engine.drop("core", "system/database/kernel-contract.json");
    const auto c2 = w.engine.commit();
    auto outcome = refresh_module_tree(w.engine.dir(), w.root, w.record, std::nullopt, false);
    ASSERT_FALSE(outcome);
    // The context names the step and the commit, and is compared without the detail that follows
    // it in text(). The commit is c2, so finding the repository and its head had already worked.
    EXPECT_EQ(outcome.error().context, "read engine files at " + short9(c2));
  }
  {
    // The kernel contract is still absent from the engine's head here, and this call passes true
    // as its last argument; the error that comes back is the one about the layout.
    write_file(w.root / "declaration.json", "{}");
    write_file(w.root / "system/declaration.json", "{}");
    auto outcome = w.refresh();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "module layout is mixed: both declaration.json and system/declaration.json");
  }
  (void)c1;
}

// Run as root, a file cannot be made unreadable; a child process with the
// uid of nobody meets the permission bits as an administrator's tool would.
TEST(PruneRetiredDocs, UnreadableFileEndsThePruningWithItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  test::TempDir tmp;
  const auto root = tmp.path() / "module";
  write_file(root / "database-docs/a.md", "A");
  write_file(root / "database-docs/z.md", "Z");
  ::chmod((root / "database-docs/z.md").c_str(), 0);
  constexpr uid_t kNobody = 65534;
  // The child needs to own the folders to be able to delete in them. Owning z.md does not help it
  // read the file, because mode 0 shuts out the owner as well. lchown changes a link itself and
  // not its target.
  for (const auto& entry : stdfs::recursive_directory_iterator(tmp.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  // The iterator yields what is below the folder but not the folder itself, so that one is changed
  // separately.
  ASSERT_EQ(::chown(tmp.path().c_str(), kNobody, kNobody), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The uid is dropped in a child because a process that gives up root this way cannot take it
  // back. The parent stays root and can still inspect and clean up the tree.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group has to change first, since after setuid the process no longer has the right to
    // change it. Exit code 2 makes the parent's status check fail instead of letting the test go
    // on as root.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ModuleTreeRecord record;
    // Both digests match the files, so both count as unchanged and could be deleted. What stops
    // z.md is that its bytes cannot be read for the comparison.
    const TreeDigests base{{"database-docs/a.md", content_digest("A")}, {"database-docs/z.md", content_digest("Z")}};
    auto pruned = prune_retired_docs(root, root / "database-docs", base, record);
    std::string said = pruned ? "pruned" : pruned.error().text();
    said += "|" + text::join(record.removed, ",");
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  // The loop ends when read returns 0, which needs every write end closed; this is why the parent
  // closes its own copy first. Reading before waitpid also keeps a child with much to say from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Listing order decides whether a.md went first; z.md is never lost.
  EXPECT_TRUE(said.starts_with("read " + (root / "database-docs/z.md").string() + ": Permission denied (os error 13)|"))
      << said;
  EXPECT_TRUE(stdfs::exists(root / "database-docs/z.md"));
}

TEST(ClassifyPackageLayout, DeclarationAndLeftovers) {
  struct Case {
    std::string_view name;
    std::vector<std::string> paths;
    PackageLayout::Kind kind;
    std::string_view message;
  };
  using K = PackageLayout::Kind;
  // With two files outside the new layout, cortex/a.md and tools/b, the message names the first
  // one. An empty list is incomplete, not mixed.
  const Case cases[] = {
      {"clean", {"README.md", "system/declaration.json", "database/snapshots/s"}, K::kClean, ""},
      {"both",
       {"declaration.json", "system/declaration.json"},
       K::kMixed,
       "both declaration.json and system/declaration.json"},
      {"root only", {"declaration.json"}, K::kMixed, "declaration.json at the module root"},
      {"none", {}, K::kIncomplete, "no declaration.json"},
      {"leftover", {"cortex/a.md", "system/declaration.json", "tools/b"}, K::kMixed, "leftover cortex/a.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_package_layout(c.paths);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(SummarizeRefresh, LinesForEachOutcome) {
  EXPECT_EQ(summarize_refresh(TreeRefreshOutcome::unchanged("abc")), "root tree already at engine source abc");
  ModuleTreeRecord record;
  record.commit = "0123456789abcdef";
  // With both lists empty the line ends after the counts. The bracket with adopted and removed
  // paths appears below, where removed has two entries, and it then shows the empty adopted list
  // too.
  EXPECT_EQ(summarize_refresh(TreeRefreshOutcome::refreshed(record)),
            "root tree refreshed (unknown base) → 012345678: 0 updated, 0 removed, 0 administrator edits kept, "
            "0 conflicts");
  record.previous = "fedcba9876543210";
  record.removed = {"x", "y"};
  record.kept = {"k"};
  auto child = TreeRefreshOutcome::refreshed(record);
  TreeRefreshOutcome both;
  both.kind = TreeRefreshOutcome::Kind::kRootAndChildren;
  both.root = std::make_shared<const TreeRefreshOutcome>(TreeRefreshOutcome::unchanged("0123456789abcdef"));
  // The child b is added before a, but the lines must come out in path order. A child's line has
  // the same wording as the root's, with its own path in front.
  both.children.emplace("system/modules/b", TreeRefreshOutcome::unchanged("0123456789abcdef"));
  both.children.emplace("system/modules/a", child);
  EXPECT_EQ(summarize_refresh(both),
            "root tree already at engine source 012345678\n"
            "child system/modules/a: tree refreshed fedcba987 → 012345678: 0 updated, 2 removed, 1 administrator "
            "edits kept, 0 conflicts (adopted: ; removed: x, y)\n"
            "child system/modules/b: tree already at engine source 012345678");
}

}  // namespace
}  // namespace kavro::module_refresh
