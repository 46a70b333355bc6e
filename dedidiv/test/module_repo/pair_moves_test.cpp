/*
 * Checks, by tables of cases, how file records, the files on disk and git's list of changes are
 * brought together into moves. A case gives all three by path; small builders turn the first two
 * into a Projection and captured files, which go to pair_moves or follow_changes along with the
 * changes. The results are rendered to one line of text, so a case states its whole expected
 * outcome, order included, as a string. One table holds combinations that give a plan, one those
 * that give an error, and one the leftovers that follow_changes rewrites.
 */
#include <gtest/gtest.h>

#include "module_repo/moves/pair_moves.hpp"

namespace kavro::module_repo::moves {
namespace {

using git_snapshot::CapturedFile;
using git_snapshot::GitAdded;
using git_snapshot::GitChange;
using git_snapshot::GitDeleted;
using git_snapshot::GitModified;
using git_snapshot::GitRenamed;

// Without acknowledged the tree stays as Projection default-constructs it. That alone separates
// several accepted cases from refused ones with the same paths.
Projection rows(std::vector<std::string> paths, bool acknowledged = true) {
  Projection p;
  if (acknowledged) p.tree = std::string(40, 'a');
  // The id comes from the position in the list, not from the path: rows({"a.md", "a.md"}) gives r0
  // and r1 at one path. Reordering a case's paths therefore changes the ids its expected text must
  // name.
  for (std::size_t i = 0; i < paths.size(); ++i)
    p.files.push_back(Entry{"repo_node:r" + std::to_string(i), paths[i], {}, {}, {}});
  return p;
}

// Takes its own copy of the paths and moves out of that, so a case's list can be passed again.
// Files differ by path alone; the other fields are the same filler for each, so no expectation can
// rest on them.
std::vector<CapturedFile> disk(std::vector<std::string> paths) {
  std::vector<CapturedFile> out;
  for (auto& p : paths) out.push_back(CapturedFile{std::move(p), std::string(64, '0'), 1, 1});
  return out;
}

// Keeps the plan's order, so "a>b,a/s>b/s" also demands that the parent folder comes before its
// subfolder.
std::string dirs_of(const MovePlan& plan) {
  std::string out;
  // The parentheses around the choice matter: without them everything after the colon would belong
  // to it, the first entry would add an empty text, and the result would stay empty for any plan.
  for (const auto& d : plan.dirs) out += (out.empty() ? "" : ",") + d.old_path + ">" + d.path;
  return out;
}

// Shows the target as the split parts dir|name|extension. A file at the root has an empty dir, as
// in "repo_node:r0:docs/a.md>|a|md".
std::string files_of(const MovePlan& plan) {
  std::string out;
  for (const auto& f : plan.files) {
    out += (out.empty() ? "" : ",") + f.id + ":" + f.old_path + ">" + f.dir + "|" + f.name + "|" + f.extension;
  }
  return out;
}

// A folder move is expected only when renames take every file of the old folder to the same new
// folder and nothing else is in that one. A deleted sibling, an older or added file at the
// destination, a merge of two folders or a move to the root leaves the file moves alone. File
// moves are listed even where a folder move covers them.
TEST(PairMovesTest, RenamesBecomeFileMovesAndWholeFoldersDirectoryMoves) {
  struct Case {
    std::string_view name;
    Projection projection;
    std::vector<std::string> captured;
    std::vector<GitChange> changes;
    std::string dirs;
    std::string files;
  };
  // The files text follows the order of the changes, not of the rows: in the subfolder case r1
  // precedes r0 because its rename comes first. For a move that landed, the old path comes from
  // git's rename: r0 already sits at new/a.md, yet the text reads old/a.md>new.
  const std::vector<Case> cases = {
      {"nothing at all", rows({}), {}, {}, "", ""},
      {"a bootstrap projection found whole on disk", rows({"a.md", "d/b.md"}, false), {"a.md", "d/b.md"}, {}, "", ""},
      {"one file, its folder renamed",
       rows({"docs/a.md"}),
       {"notes/a.md"},
       {GitRenamed{"docs/a.md", "notes/a.md"}},
       "docs>notes",
       "repo_node:r0:docs/a.md>notes|a|md"},
      {"a folder with a subfolder moves as two folders",
       rows({"a/x.md", "a/s/y.txt", "k.md"}),
       {"b/s/y.txt", "b/x.md", "k.md"},
       {GitRenamed{"a/s/y.txt", "b/s/y.txt"}, GitRenamed{"a/x.md", "b/x.md"}},
       "a>b,a/s>b/s",
       "repo_node:r1:a/s/y.txt>b/s|y|txt,repo_node:r0:a/x.md>b|x|md"},
      {"the new folder already held a file",
       rows({"docs/a.md", "notes/old.md"}),
       {"notes/a.md", "notes/old.md"},
       {GitRenamed{"docs/a.md", "notes/a.md"}},
       "",
       "repo_node:r0:docs/a.md>notes|a|md"},
      {"one file of the folder was deleted",
       rows({"docs/a.md", "docs/b.md"}),
       {"notes/a.md"},
       {GitDeleted{"docs/b.md"}, GitRenamed{"docs/a.md", "notes/a.md"}},
       "",
       "repo_node:r0:docs/a.md>notes|a|md"},
      {"the new folder also got an unrelated file",
       rows({"docs/a.md"}),
       {"notes/a.md", "notes/new.md"},
       {GitAdded{"notes/new.md"}, GitRenamed{"docs/a.md", "notes/a.md"}},
       "",
       "repo_node:r0:docs/a.md>notes|a|md"},
      {"two folders merged into one",
       rows({"a/x.md", "b/y.md"}),
       {"c/x.md", "c/y.md"},
       {GitRenamed{"a/x.md", "c/x.md"}, GitRenamed{"b/y.md", "c/y.md"}},
       "",
       "repo_node:r0:a/x.md>c|x|md,repo_node:r1:b/y.md>c|y|md"},
      {"a file moved to the root",
       rows({"docs/a.md"}),
       {"a.md"},
       {GitRenamed{"docs/a.md", "a.md"}},
       "",
       "repo_node:r0:docs/a.md>|a|md"},
      // A pass cut short after some of its moves landed: the rows found at
      // their destinations pair as before, folder move included.
      {"a folder move part landed",
       rows({"new/a.md", "old/b.md", "k.md"}),
       {"k.md", "new/a.md", "new/b.md"},
       {GitRenamed{"old/a.md", "new/a.md"}, GitRenamed{"old/b.md", "new/b.md"}},
       "old>new",
       "repo_node:r0:old/a.md>new|a|md,repo_node:r1:old/b.md>new|b|md"},
      {"a folder move landed whole",
       rows({"new/a.md", "new/b.md"}),
       {"new/a.md", "new/b.md"},
       {GitRenamed{"old/a.md", "new/a.md"}, GitRenamed{"old/b.md", "new/b.md"}},
       "old>new",
       "repo_node:r0:old/a.md>new|a|md,repo_node:r1:old/b.md>new|b|md"},
      {"edits, additions and deletions move nothing",
       rows({"a.md", "gone.txt"}),
       {"a.md", "new.txt"},
       {GitModified{"a.md"}, GitAdded{"new.txt"}, GitDeleted{"gone.txt"}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = pair_moves(c.projection, disk(c.captured), c.changes);
    // Has to end the test on an error, since the next lines dereference the plan. The remaining
    // cases are then not run.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(dirs_of(*plan), c.dirs);
    EXPECT_EQ(files_of(*plan), c.files);
  }
}

// Errors are compared as whole texts, so a change of wording in pair_moves must be made here too.
TEST(PairMovesTest, CombinationsThatDoNotAddUpAreRefused) {
  struct Case {
    std::string_view name;
    Projection projection;
    std::vector<std::string> captured;
    std::vector<GitChange> changes;
    std::string_view error;
  };
  // Shared by two cases: without an acknowledged tree a missing file gives this error whether or
  // not git reports its deletion.
  const std::string_view bootstrap =
      "projection path missing from capture without acknowledged Git deletion; cannot bootstrap an occupied move";
  // Some cases differ from an accepted one by a single fact. A row already at b.md passes for a
  // landed rename when the tree is acknowledged, and is refused here because it is not.
  const std::vector<Case> cases = {
      {"two rows at one path", rows({"a.md", "a.md"}), {"a.md"}, {}, "duplicate observed projection path"},
      {"a bootstrap projection with a file gone", rows({"a.md", "b.md"}, false), {"a.md"}, {}, bootstrap},
      {"a deletion without an acknowledged tree", rows({"a.md"}, false), {}, {GitDeleted{"a.md"}}, bootstrap},
      {"an addition not on disk", rows({}), {}, {GitAdded{"a.md"}}, "invalid Git addition"},
      {"an addition twice", rows({}), {"a.md"}, {GitAdded{"a.md"}, GitAdded{"a.md"}}, "invalid Git addition"},
      {"a deletion still on disk", rows({"a.md"}), {"a.md"}, {GitDeleted{"a.md"}}, "invalid Git deletion"},
      {"a deletion twice", rows({"a.md"}), {}, {GitDeleted{"a.md"}, GitDeleted{"a.md"}}, "invalid Git deletion"},
      {"a rename from a file still there",
       rows({"a.md"}),
       {"a.md", "b.md"},
       {GitRenamed{"a.md", "b.md"}},
       "Git rename lacks disappeared record"},
      {"a landed rename, not without an acknowledged tree",
       rows({"b.md"}, false),
       {"b.md"},
       {GitRenamed{"a.md", "b.md"}},
       "Git rename lacks disappeared record"},
      {"a rename to nowhere",
       rows({"a.md"}),
       {},
       {GitRenamed{"a.md", "b.md"}},
       "Git rename destination absent or occupied"},
      {"one source renamed twice",
       rows({"a.md"}),
       {"b.md", "c.md"},
       {GitRenamed{"a.md", "b.md"}, GitRenamed{"a.md", "c.md"}},
       "duplicate Git rename endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = pair_moves(c.projection, disk(c.captured), c.changes);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

// Each change becomes one letter and its path or paths, in the order given, so that a rename split
// into D and A can be told from one left as R.
std::string changes_of(const std::vector<GitChange>& changes) {
  std::string out;
  for (const auto& change : changes) {
    // The separator goes in before the kind is known. A kind without a branch below would leave
    // only its comma behind, or nothing at all if it came first.
    out += out.empty() ? "" : ",";
    if (const auto* a = std::get_if<GitAdded>(&change)) out += "A:" + a->path;
    if (const auto* d = std::get_if<GitDeleted>(&change)) out += "D:" + d->path;
    if (const auto* m = std::get_if<GitModified>(&change)) out += "M:" + m->path;
    if (const auto* r = std::get_if<GitRenamed>(&change)) out += "R:" + r->from + ">" + r->to;
  }
  return out;
}

// A list with one empty text renders like an empty list.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

// What a pass cut short, or a batch of it landing after the next pass
// looked, leaves in the database: followed toward the disk, since a refusal
// would meet every later pass again. What git itself contradicts is still
// refused (above).
TEST(PairMovesTest, WhatAnUnfinishedPassLeftIsFollowedTowardTheDisk) {
  struct Case {
    std::string_view name;
    Projection projection;
    std::vector<std::string> captured;
    std::vector<GitChange> changes;
    std::string followed;
    std::string new_records;
    std::string stray;
    std::string files;
  };
  // A rename is kept as R while exactly one of its ends has a row. With a row at neither end, or
  // at both, it is split in place into D and A, and the new path is listed as a new record. So of
  // old/a, old/b and old/c only old/b is split, between the other two. An edit without a row turns
  // into an addition, and a row with neither file nor change into a deletion that is also listed
  // as stray.
  const std::vector<Case> cases = {
      {"a rename whose source record is gone",
       rows({"k.md"}),
       {"b.md", "k.md"},
       {GitRenamed{"a.md", "b.md"}},
       "D:a.md,A:b.md",
       "b.md",
       "",
       ""},
      {"a rename onto a row of its own",
       rows({"a.md", "b.md"}),
       {"b.md"},
       {GitRenamed{"a.md", "b.md"}},
       "D:a.md,A:b.md",
       "b.md",
       "",
       ""},
      {"a folder move one of whose records is gone, another landed",
       rows({"new/a.md", "old/c.md"}),
       {"new/a.md", "new/b.md", "new/c.md"},
       {GitRenamed{"old/a.md", "new/a.md"}, GitRenamed{"old/b.md", "new/b.md"}, GitRenamed{"old/c.md", "new/c.md"}},
       "R:old/a.md>new/a.md,D:old/b.md,A:new/b.md,R:old/c.md>new/c.md",
       "new/b.md",
       "",
       "repo_node:r0:old/a.md>new|a|md,repo_node:r1:old/c.md>new|c|md"},
      {"an edit of a path without a row", rows({}), {"a.md"}, {GitModified{"a.md"}}, "A:a.md", "a.md", "", ""},
      {"a row whose file is gone without a change", rows({"a.md", "b.md"}), {"a.md"}, {}, "D:b.md", "", "b.md", ""},
      {"a followable rename is left as it is",
       rows({"a.md"}),
       {"b.md"},
       {GitRenamed{"a.md", "b.md"}},
       "R:a.md>b.md",
       "",
       "",
       "repo_node:r0:a.md>|b|md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto followed = follow_changes(c.projection, disk(c.captured), c.changes);
    EXPECT_EQ(changes_of(followed.changes), c.followed);
    EXPECT_EQ(joined(followed.new_records), c.new_records);
    EXPECT_EQ(joined(followed.stray_rows), c.stray);
    // The pairing follows them alike, from git's own changes.
    auto plan = pair_moves(c.projection, disk(c.captured), c.changes);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(files_of(*plan), c.files);
  }
}

}  // namespace
}  // namespace kavro::module_repo::moves
