// The three-way merge of a module tree with its directory renames and link
// rewriting, on temporary trees: three trees in, the record's four lists and
// the working tree's bytes out.

#include "module_refresh/tree_merge.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "module_refresh/tree_path.hpp"
#include "module_refresh/tree_renames.hpp"
#include "tree_fixture.hpp"

namespace kavro::module_refresh {
namespace {

using Files = std::map<std::string, std::string>;

// Every regular file below `root` (links included as "->target"), by tree path.
Files snapshot(const std::filesystem::path& root) {
  // Folders are not recorded, so an empty folder left behind does not show in a snapshot. A test
  // that cares about that has to check for the folder itself.
  Files out;
  if (!std::filesystem::exists(root)) return out;
  // By default this iterator does not descend into links to folders, so such a link is one entry
  // and nothing behind it is listed.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).generic_string();
    // The link test has to come first, because is_regular_file follows links and would take a link
    // to a file for the file.
    if (it->is_symlink()) {
      out[rel] = "->" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = *test::file_bytes(it->path());
    }
  }
  return out;
}

std::optional<TreeDigests> digests_of(const std::optional<Files>& base) {
  // No base and a base without files stay different: the first gives nullopt, the second an empty
  // map. The merge table has rows for both.
  if (!base) return std::nullopt;
  TreeDigests out;
  for (const auto& [path, bytes] : *base) out[path] = content_digest(bytes);
  return out;
}

// The rows fill these fields by position: three trees in, then updated, removed, kept and
// conflicts, then the expected tree. Four neighbouring lists have the same type, so a swapped pair
// would compile and fail only when run.
struct MergeCase {
  std::string_view name;
  std::optional<Files> base;  // bytes as last installed; digested for the merge
  Files upstream;
  Files working;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::vector<std::string> conflicts;
  Files after;
};

// Each row gets its own temporary tree, so no row sees another's files. A merge that fails ends
// the whole run at that row, because ASSERT_TRUE returns from this function.
void run_cases(const std::vector<MergeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto root = dir.path() / "module";
    std::filesystem::create_directories(root);
    for (const auto& [path, bytes] : c.working) test::put_file(root / path, bytes);
    ModuleTreeRecord record;
    // The list starts with an entry so that a merge which replaced it, instead of adding to it,
    // would fail. In a full refresh other steps write to the same record.
    record.updated = {"before"};
    auto merged = merge_module_tree(root, c.upstream, digests_of(c.base), record);
    ASSERT_TRUE(merged) << merged.error().text();
    std::vector<std::string> updated{"before"};
    updated.insert(updated.end(), c.updated.begin(), c.updated.end());
    EXPECT_EQ(record.updated, updated);
    EXPECT_EQ(record.removed, c.removed);
    EXPECT_EQ(record.kept, c.kept);
    EXPECT_EQ(record.conflicts, c.conflicts);
    EXPECT_EQ(snapshot(root), c.after);
  }
}

// A working file counts as edited when its digest differs from the base digest. With base "B" and
// upstream "U", a working "B" is overwritten and listed as updated, a working "L" stays and is a
// conflict, and a working "U" needs nothing. If upstream still has "B", the working tree is left
// as it is, even where the file was deleted.
TEST(TreeMergeTest, SettlesEveryRowOfTheMergeTable) {
  const std::string kc(kKernelContractPath);
  // Without a base there is no way to tell an edit from an old copy, so the row has a.md written
  // because it is absent, b.md passed over because it is equal, and c.md left as a conflict
  // because it differs. In the kernel contract row "B" to "U" would normally be written;
  // system/x.json beside it is removed, which shows that the merge did run.
  run_cases({
      {"base only, working absent", Files{{"d/f.md", "B"}}, {}, {}, {}, {}, {}, {}, {}},
      {"base only, unchanged locally: deleted",
       Files{{"d/f.md", "B"}},
       {},
       {{"d/f.md", "B"}},
       {},
       {"d/f.md"},
       {},
       {},
       {}},
      {"base only, edited locally: kept",
       Files{{"d/f.md", "B"}},
       {},
       {{"d/f.md", "L"}},
       {},
       {},
       {"d/f.md"},
       {},
       {{"d/f.md", "L"}}},
      {"upstream unchanged, edited locally",
       Files{{"f.md", "B"}},
       {{"f.md", "B"}},
       {{"f.md", "L"}},
       {},
       {},
       {},
       {},
       {{"f.md", "L"}}},
      {"upstream unchanged, deleted locally stays deleted",
       Files{{"f.md", "B"}},
       {{"f.md", "B"}},
       {},
       {},
       {},
       {},
       {},
       {}},
      {"upstream changed, deleted locally: written again",
       Files{{"f.md", "B"}},
       {{"f.md", "U"}},
       {},
       {"f.md"},
       {},
       {},
       {},
       {{"f.md", "U"}}},
      {"upstream changed, working already equal",
       Files{{"f.md", "B"}},
       {{"f.md", "U"}},
       {{"f.md", "U"}},
       {},
       {},
       {},
       {},
       {{"f.md", "U"}}},
      {"upstream changed, unchanged locally: written",
       Files{{"f.md", "B"}},
       {{"f.md", "U"}},
       {{"f.md", "B"}},
       {"f.md"},
       {},
       {},
       {},
       {{"f.md", "U"}}},
      {"upstream changed, edited locally: conflict",
       Files{{"f.md", "B"}},
       {{"f.md", "U"}},
       {{"f.md", "L"}},
       {},
       {},
       {},
       {"f.md"},
       {{"f.md", "L"}}},
      {"new upstream, working absent", Files{}, {{"n/f.md", "U"}}, {}, {"n/f.md"}, {}, {}, {}, {{"n/f.md", "U"}}},
      {"new upstream, working equal", Files{}, {{"f.md", "U"}}, {{"f.md", "U"}}, {}, {}, {}, {}, {{"f.md", "U"}}},
      {"new upstream, working differs",
       Files{},
       {{"f.md", "U"}},
       {{"f.md", "L"}},
       {},
       {},
       {},
       {"f.md"},
       {{"f.md", "L"}}},
      {"no base at all",
       std::nullopt,
       {{"a.md", "U"}, {"b.md", "U"}, {"c.md", "U"}},
       {{"b.md", "U"}, {"c.md", "L"}},
       {"a.md"},
       {},
       {},
       {"c.md"},
       {{"a.md", "U"}, {"b.md", "U"}, {"c.md", "L"}}},
      {"kernel contract is never touched",
       Files{{kc, "B"}, {"system/x.json", "B"}},
       {{kc, "U"}},
       {{kc, "B"}, {"system/x.json", "B"}},
       {},
       {"system/x.json"},
       {},
       {},
       {{kc, "B"}}},
      {"paths that are not plain are ignored",
       Files{{"../up.md", "B"}},
       {{"../x.md", "U"}, {"./y.md", "U"}, {"/z.md", "U"}, {"ok.md", "U"}},
       {},
       {"ok.md"},
       {},
       {},
       {},
       {{"ok.md", "U"}}},
      {"lists come in path order",
       Files{{"a.md", "B"}, {"c.md", "B"}},
       {{"b.md", "U"}, {"c.md", "U"}, {"a.md", "B2"}},
       {{"a.md", "B"}, {"c.md", "B"}},
       {"a.md", "b.md", "c.md"},
       {},
       {},
       {},
       {{"a.md", "B2"}, {"b.md", "U"}, {"c.md", "U"}}},
  });
}

// Upstream moves docs/a.md and docs/b.md to manual/; the pair of a.md goes
// through every row of the rename table while b.md, unchanged, moves along.
// The root note's links show whether a.md's move was recorded.
TEST(TreeMergeTest, SettlesEveryRowOfTheRenameTable) {
  // The note has the same bytes in base, upstream and working tree, so the merge has no reason to
  // write it. Whatever changes in it comes from the link rewriting.
  const std::string note = "[a](docs/a.md) [b](docs/b.md)";
  const Files base{{"docs/a.md", "A0"}, {"docs/b.md", "B0"}, {"note.md", note}};
  const Files upstream{{"manual/a.md", "A1"}, {"manual/b.md", "B1"}, {"note.md", note}};
  // An argument of nullopt leaves that file out. The rename is chosen from base and upstream,
  // which are the same in all rows, so docs/ pairs with manual/ even when docs/a.md is missing
  // from the working tree.
  auto working = [&](std::optional<std::string> old_a, std::optional<std::string> new_a) {
    Files w{{"docs/b.md", "B0"}, {"note.md", note}};
    if (old_a) w["docs/a.md"] = *old_a;
    if (new_a) w["manual/a.md"] = *new_a;
    return w;
  };
  const std::string moved_note = "[a](manual/a.md) [b](manual/b.md)";
  // The link to b.md changes in both notes because b.md moves in each row. The link to a.md stays
  // as it was when no move of a.md was recorded.
  const std::string unmoved_note = "[a](docs/a.md) [b](manual/b.md)";
  // Take "A0" at the old place and "X" at the new one: the old file is unedited and is removed,
  // "X" differs from "A1" and becomes a conflict, and the note keeps its link to docs/a.md. In the
  // last row manual/b.md is listed before manual/a.md, because the renames run first and write
  // b.md, and the merge then adds a.md as a new file.
  run_cases({
      {"unchanged, new place free",
       base,
       upstream,
       working("A0", std::nullopt),
       {"manual/a.md", "manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {},
       {{"manual/a.md", "A1"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      {"unchanged, new place holds upstream",
       base,
       upstream,
       working("A0", "A1"),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {},
       {{"manual/a.md", "A1"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      {"unchanged, new place differs: no move",
       base,
       upstream,
       working("A0", "X"),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {"manual/a.md"},
       {{"manual/a.md", "X"}, {"manual/b.md", "B1"}, {"note.md", unmoved_note}}},
      {"edited, new place free: the edit moves",
       base,
       upstream,
       working("L", std::nullopt),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {"manual/a.md"},
       {{"manual/a.md", "L"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      {"edited to upstream, new place equal",
       base,
       upstream,
       working("A1", "A1"),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {},
       {{"manual/a.md", "A1"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      {"edited, new place holds the edit",
       base,
       upstream,
       working("L", "L"),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {"manual/a.md"},
       {{"manual/a.md", "L"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      {"edited, new place holds upstream: the edit wins",
       base,
       upstream,
       working("L", "A1"),
       {"manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {"manual/a.md"},
       {{"manual/a.md", "L"}, {"manual/b.md", "B1"}, {"note.md", moved_note}}},
      // The file left under the old directory is read for links too.
      {"edited, new place differs from both: both stay",
       base,
       upstream,
       working("L [b](./b.md)", "X"),
       {"manual/b.md"},
       {"docs/b.md"},
       {"docs/a.md"},
       {"manual/a.md"},
       {{"docs/a.md", "L [b](../manual/b.md)"},
        {"manual/a.md", "X"},
        {"manual/b.md", "B1"},
        {"note.md", unmoved_note}}},
      {"old file missing: left to the merge",
       base,
       upstream,
       working(std::nullopt, std::nullopt),
       {"manual/b.md", "manual/a.md"},
       {"docs/b.md"},
       {},
       {},
       {{"manual/a.md", "A1"}, {"manual/b.md", "B1"}, {"note.md", unmoved_note}}},
  });
}

// A local file here is one under docs/ that neither base nor upstream knows. The engine's own
// files move with unchanged bytes, so the rows differ just in what happens to the local one.
TEST(TreeMergeTest, LocalFilesFollowAMovedDirectory) {
  const Files base{{"docs/a.md", "A0"}, {"docs/b.md", "B0"}};
  const Files upstream{{"manual/a.md", "A0"}, {"manual/b.md", "B0"}, {"manual/taken.md", "T"}};
  const Files common{{"docs/a.md", "A0"}, {"docs/b.md", "B0"}};
  // Inserting a range does not replace existing keys, so an extra entry cannot change docs/a.md or
  // docs/b.md.
  auto with = [&](Files extra) {
    Files w = common;
    w.insert(extra.begin(), extra.end());
    return w;
  };
  // docs/deep/n.md keeps the part after docs/ and becomes manual/deep/n.md, listed as removed at
  // the old path and kept at the new one. With "N" at the old place and "M" at the new one nothing
  // moves: the old path is kept and the new one is a conflict. docs/taken.md stays where it is and
  // appears in no list, because upstream brings its own manual/taken.md.
  run_cases({
      {"free place: moved with its sub-path",
       base,
       upstream,
       with({{"docs/deep/n.md", "N"}}),
       {"manual/a.md", "manual/b.md", "manual/taken.md"},
       {"docs/a.md", "docs/b.md", "docs/deep/n.md"},
       {"manual/deep/n.md"},
       {},
       {{"manual/a.md", "A0"}, {"manual/b.md", "B0"}, {"manual/deep/n.md", "N"}, {"manual/taken.md", "T"}}},
      {"identical place: the old copy goes",
       base,
       upstream,
       with({{"docs/n.md", "N"}, {"manual/n.md", "N"}}),
       {"manual/a.md", "manual/b.md", "manual/taken.md"},
       {"docs/a.md", "docs/b.md", "docs/n.md"},
       {},
       {},
       {{"manual/a.md", "A0"}, {"manual/b.md", "B0"}, {"manual/n.md", "N"}, {"manual/taken.md", "T"}}},
      {"different place: both stay",
       base,
       upstream,
       with({{"docs/n.md", "N"}, {"manual/n.md", "M"}}),
       {"manual/a.md", "manual/b.md", "manual/taken.md"},
       {"docs/a.md", "docs/b.md"},
       {"docs/n.md"},
       {"manual/n.md"},
       {{"docs/n.md", "N"},
        {"manual/a.md", "A0"},
        {"manual/b.md", "B0"},
        {"manual/n.md", "M"},
        {"manual/taken.md", "T"}}},
      {"never onto an upstream path",
       base,
       upstream,
       with({{"docs/taken.md", "L"}}),
       {"manual/a.md", "manual/b.md", "manual/taken.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {},
       {{"docs/taken.md", "L"}, {"manual/a.md", "A0"}, {"manual/b.md", "B0"}, {"manual/taken.md", "T"}}},
  });
}

// The whole road: a directory move with a local note, an edit, and links.
// A local file is not moved onto a path the base tree has: upstream dropped
// that path, and the merge would delete the moved file as the engine's
// unchanged old copy when the bytes match.
TEST(TreeMergeTest, LocalFileIsNotMovedOntoAPathUpstreamDropped) {
  // The working tree has no manual/x.md, so on disk the new place looks free; the base is what
  // rules it out. docs/x.md stays and is named in no list.
  run_cases({
      {"same bytes as the dropped engine file",
       Files{{"docs/a.md", "A0"}, {"docs/b.md", "B0"}, {"manual/x.md", "C"}},
       {{"manual/a.md", "A0"}, {"manual/b.md", "B0"}},
       {{"docs/a.md", "A0"}, {"docs/b.md", "B0"}, {"docs/x.md", "C"}},
       {"manual/a.md", "manual/b.md"},
       {"docs/a.md", "docs/b.md"},
       {},
       {},
       {{"docs/x.md", "C"}, {"manual/a.md", "A0"}, {"manual/b.md", "B0"}}},
  });
}

TEST(TreeMergeTest, DirectoryMoveCarriesLocalFilesEditsAndLinks) {
  test::TempDir dir;
  const auto root = dir.path() / "module";
  // The note holds both link forms, a wiki link without the file ending and a Markdown link with a
  // fragment. Both must follow the move, with the label and the fragment left as they are.
  const std::string note = "See [[docs/a|A]] and [x](docs/b.md#s).\n";
  const Files base{{"docs/a.md", "a0"}, {"docs/b.md", "b0"}, {"README.md", note}};
  const UpstreamTree upstream{{"manual/a.md", "a1"}, {"manual/b.md", "b1"}, {"README.md", note}};
  // The relative links in the moved files need no change: ../README.md is still one level up from
  // manual/, and ./a.md still points to a neighbour, since a.md moved as well.
  for (const auto& [path, bytes] : Files{{"docs/a.md", "a edited [up](../README.md)"},
                                         {"docs/b.md", "b0"},
                                         {"docs/notes.md", "mine, see [a](./a.md)"},
                                         {"README.md", note}}) {
    test::put_file(root / path, bytes);
  }
  ModuleTreeRecord record;
  auto merged = merge_module_tree(root, upstream, digests_of(base), record);
  ASSERT_TRUE(merged) << merged.error().text();
  // Just b.md is updated. The edited a.md moves with its own bytes and becomes a conflict with
  // "a1", the local note is kept, and README.md is not listed although its links were rewritten.
  EXPECT_EQ(record.updated, (std::vector<std::string>{"manual/b.md"}));
  EXPECT_EQ(record.removed, (std::vector<std::string>{"docs/a.md", "docs/b.md", "docs/notes.md"}));
  EXPECT_EQ(record.kept, (std::vector<std::string>{"manual/notes.md"}));
  EXPECT_EQ(record.conflicts, (std::vector<std::string>{"manual/a.md"}));
  EXPECT_EQ(snapshot(root), (Files{{"README.md", "See [[manual/a|A]] and [x](manual/b.md#s).\n"},
                                   {"manual/a.md", "a edited [up](../README.md)"},
                                   {"manual/b.md", "b1"},
                                   {"manual/notes.md", "mine, see [a](./a.md)"}}));
  // The snapshot cannot show an empty folder, so the removal of docs/ is checked here.
  EXPECT_FALSE(std::filesystem::exists(root / "docs"));
}

// A folder of the module that is a link to elsewhere, or a linked parent of
// an upstream path, ends the merge before anything behind it is touched.
TEST(TreeMergeTest, LinkedFoldersEndTheMergeAndLeaveTheOutsideAlone) {
  struct Case {
    std::string_view name;
    std::string link;  // tree path of the link to the outside folder
    Files base;
    UpstreamTree upstream;
  };
  // The rows reach the link by three routes: a file pair to be moved out of it, a new upstream
  // file to be written below it, and a base file to be deleted behind it.
  const std::vector<Case> cases{
      {"old directory of a rename", "docs", Files{{"docs/a.md", "a0"}, {"docs/b.md", "b0"}},
       UpstreamTree{{"manual/a.md", "a1"}, {"manual/b.md", "b1"}}},
      {"linked parent of an upstream path", "sub", Files{}, UpstreamTree{{"sub/dir/x.md", "x"}, {"a.md", "a"}}},
      {"linked parent of a base path", "gone", Files{{"gone/x.md", "x0"}}, UpstreamTree{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto root = dir.path() / "module";
    const auto outside = dir.path() / "outside";
    // The outside folder holds what a merge through the link would read,
    // overwrite, move or delete.
    for (const auto& [path, bytes] : c.base) {
      // The part before the first slash is the link's own name, so it is cut off: docs/a.md is
      // stored as outside/a.md and can be read as docs/a.md through the link. Its bytes match the
      // base, so a merge that followed the link would take it for an unchanged engine file and
      // move or delete it.
      test::put_file(outside / path.substr(path.find('/') + 1), bytes);
    }
    // This is the file that sub/dir/x.md would reach through the link, with bytes that differ from
    // upstream's.
    test::put_file(outside / "dir" / "x.md", "other");
    test::put_file(outside / "notes.md", "private");
    std::filesystem::create_directories(root);
    std::filesystem::create_directory_symlink(outside, root / c.link);
    const auto before = snapshot(outside);
    ModuleTreeRecord record;
    auto merged = merge_module_tree(root, c.upstream, digests_of(c.base), record);
    ASSERT_FALSE(merged);
    // The error names the link and not the path below it, so for sub/dir/x.md it is sub.
    EXPECT_EQ(merged.error().text(), (root / c.link).string() + " is a symbolic link; refusing to refresh through it");
    Files digests_before;
    for (const auto& [p, b] : before) digests_before[p] = content_digest(b);
    Files digests_after;
    for (const auto& [p, b] : snapshot(outside)) digests_after[p] = content_digest(b);
    // The paths are the keys of both maps, so a file added to or missing from the outside folder
    // fails the comparison just as changed bytes do.
    EXPECT_EQ(digests_after, digests_before);
  }
}

// A link in place of a file: at the new path of a pair, or at the new place
// of a local file, ends the merge; a link under a moved directory is not a
// file to move and stays where it is.
TEST(TreeMergeTest, LinkedFilesEndTheMergeOrStayUnmoved) {
  const Files base{{"docs/a.md", "a0"}, {"docs/b.md", "b0"}};
  const UpstreamTree upstream{{"manual/a.md", "a1"}, {"manual/b.md", "b1"}};
  struct Case {
    std::string_view name;
    Files working;
    std::string link;  // tree path of a link to the outside file
    // Where this is empty the merge has to succeed with the link in place.
    std::optional<std::string> error_at;
  };
  const std::vector<Case> cases{
      {"new path of a pair", {{"docs/a.md", "a0"}, {"docs/b.md", "b0"}}, "manual/a.md", "manual/a.md"},
      {"new place of a local file",
       {{"docs/a.md", "a0"}, {"docs/b.md", "b0"}, {"docs/n.md", "n"}},
       "manual/n.md",
       "manual/n.md"},
      {"link under the moved directory", {{"docs/a.md", "a0"}, {"docs/b.md", "b0"}}, "docs/l.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto root = dir.path() / "module";
    const auto outside = dir.path() / "outside.md";
    test::put_file(outside, "private");
    for (const auto& [path, bytes] : c.working) test::put_file(root / path, bytes);
    // Git-style trees have no entry for an empty folder, so manual/ does not exist yet in the
    // first two rows and has to be made before the link. For docs/l.md the folder is already there
    // and the call does nothing.
    std::filesystem::create_directories((root / c.link).parent_path());
    std::filesystem::create_symlink(outside, root / c.link);
    ModuleTreeRecord record;
    auto merged = merge_module_tree(root, upstream, digests_of(base), record);
    if (c.error_at) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().text(),
                (root / *c.error_at).string() + " is a symbolic link; refusing to refresh through it");
    } else {
      ASSERT_TRUE(merged) << merged.error().text();
      // The link stays at docs/l.md and has no counterpart under manual/, although the regular
      // files beside it moved.
      EXPECT_TRUE(std::filesystem::is_symlink(root / c.link));
      EXPECT_FALSE(std::filesystem::exists(root / "manual" / "l.md"));
    }
    // This holds for failed and successful merges alike: the file behind the link keeps its bytes.
    EXPECT_EQ(test::file_bytes(outside), "private");
  }
}

TEST(TreeMergeTest, KernelContractPairIsNotMovedButItsDirectoryIs) {
  test::TempDir dir;
  const auto root = dir.path() / "module";
  const std::string kc(kKernelContractPath);
  // Two names under legacy/ reappear under system/database/, which is enough for a directory
  // rename. The contract is one of the two, so it counts when the directory is chosen even though
  // the file itself is not moved.
  const Files base{{"legacy/kernel-contract.json", "k0"}, {"legacy/other.json", "o0"}};
  const UpstreamTree upstream{{kc, "k1"}, {"system/database/other.json", "o0"}};
  test::put_file(root / "legacy" / "kernel-contract.json", "k0");
  test::put_file(root / "legacy" / "other.json", "o0");
  test::put_file(root / "legacy" / "local.md", "l");
  auto tree = WorkingTree::open(root);
  ASSERT_TRUE(tree);
  ModuleTreeRecord record;
  // The rename step is called without the merge after it, so the checks below see its work alone
  // and can read the two maps it returns.
  auto renames = apply_tree_renames(*tree, upstream, digests_of(base), record);
  ASSERT_TRUE(renames) << renames.error().text();
  EXPECT_EQ(renames->moved_dirs, (std::map<std::string, std::string>{{"legacy", "system/database"}}));
  // Local files are in this map as well as the engine's, since links to either have to follow. The
  // contract is missing from it because it did not move.
  EXPECT_EQ(renames->moved_files,
            (std::map<std::string, std::string>{{"legacy/local.md", "system/database/local.md"},
                                                {"legacy/other.json", "system/database/other.json"}}));
  // The contract is neither written at the new path nor removed from the old one, where it keeps
  // the bytes "k0".
  EXPECT_FALSE(std::filesystem::exists(root / kc));
  EXPECT_EQ(test::file_bytes(root / "legacy" / "kernel-contract.json"), "k0");
}

}  // namespace
}  // namespace kavro::module_refresh
