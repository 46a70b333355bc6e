// Which base-only and upstream-only paths pair up as directory renames.

#include "module_refresh/rename_plan.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::module_refresh {
namespace {

// These tests feed tables of plain values to the two planning steps behind a directory rename,
// with no files on disk. The first gives choose_renames a base tree and an upstream tree and
// checks which old and new paths it pairs. The second takes one pair as already accepted and
// checks what settle_rename_pair decides from the bytes at both places. The steps share no state,
// so a change to the pairing rules shows in the first table and a change to the handling of edits
// in the second.
TEST(RenamePlanTest, ChoosesDirectoryRenamesByNames) {
  struct Case {
    std::string_view name;
    std::vector<std::string> base;
    std::vector<std::string> upstream;
    std::vector<RenamePair> want;
  };
  // Two shared names make a group and one does not. Where docs/ shares three names with x/ and two
  // with y/, x/ wins; at two against two nothing is paired. Order outranks size between old
  // directories: a/ shares two names with n/ and b/ shares three, yet a/ comes first and takes n/,
  // so b/ gets no pairs.
  const std::vector<Case> cases{
      {"two files of one directory move",
       {"docs/a.md", "docs/b.md", "keep.md"},
       {"manual/a.md", "manual/b.md", "keep.md"},
       {{"docs/a.md", "manual/a.md"}, {"docs/b.md", "manual/b.md"}}},
      {"one file alone is no rename", {"docs/a.md", "docs/b.md"}, {"manual/a.md", "docs/b.md"}, {}},
      {"a tie between two new directories", {"docs/a.md", "docs/b.md"}, {"x/a.md", "x/b.md", "y/a.md", "y/b.md"}, {}},
      {"the larger group wins over a smaller one",
       {"docs/a.md", "docs/b.md", "docs/c.md"},
       {"x/a.md", "x/b.md", "x/c.md", "y/a.md", "y/b.md"},
       {{"docs/a.md", "x/a.md"}, {"docs/b.md", "x/b.md"}, {"docs/c.md", "x/c.md"}}},
      {"the earlier old directory keeps the claim",
       {"a/f1", "a/f2", "b/f3", "b/f4", "b/f5"},
       {"n/f1", "n/f2", "n/f3", "n/f4", "n/f5"},
       {{"a/f1", "n/f1"}, {"a/f2", "n/f2"}}},
      {"each nesting level is its own group",
       {"docs/x.md", "docs/y.md", "docs/guide/p.md", "docs/guide/q.md"},
       {"manual/x.md", "manual/y.md", "manual/guide/p.md", "manual/guide/q.md"},
       {{"docs/guide/p.md", "manual/guide/p.md"},
        {"docs/guide/q.md", "manual/guide/q.md"},
        {"docs/x.md", "manual/x.md"},
        {"docs/y.md", "manual/y.md"}}},
      {"paths in both trees and top-level names take no part",
       {"a.md", "b.md", "docs/c.md", "docs/d.md"},
       {"x/a.md", "x/b.md", "docs/c.md", "docs/d.md"},
       {}},
      {"contents play no part, so a directory with renamed files does not move",
       {"docs/a.md", "docs/b.md"},
       {"manual/c.md", "manual/d.md"},
       {}},
      {"no upstream", {"docs/a.md", "docs/b.md"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeDigests base;
    // Each base path gets the same digest and each upstream path the same bytes, so the paths
    // alone can decide the result.
    for (const auto& p : c.base) base[p] = std::string(64, '0');
    UpstreamTree upstream;
    for (const auto& p : c.upstream) upstream[p] = "bytes";
    EXPECT_EQ(choose_renames(base, upstream), c.want);
  }
}

TEST(RenamePlanTest, SettlesOneAcceptedPair) {
  using Write = PairSettlement::Write;
  struct Case {
    std::string_view name;
    bool unchanged;                          // B's working bytes match its base digest
    std::optional<std::string> working_new;  // WU
    std::string upstream_new;                // UP
    std::string working_old;                 // WB
    PairSettlement want;
  };
  // The rows cover both values of unchanged against a new place that is free, equal to upstream,
  // or different. An edit "WB" already at the new place needs no write but is still a conflict,
  // because upstream has "UP". The last two flags differ in one row, an unchanged old file with
  // "X" at the new place.
  const std::vector<Case> cases{
      {"unchanged, new place free",
       true,
       std::nullopt,
       "UP",
       "WB",
       {Write::kUpstream, false, RecordList::kUpdated, true, true}},
      {"unchanged, new place holds upstream", true, "UP", "UP", "WB", {Write::kNone, false, std::nullopt, true, true}},
      {"unchanged, new place differs",
       true,
       "X",
       "UP",
       "WB",
       {Write::kNone, false, RecordList::kConflicts, true, false}},
      {"edited, new place free",
       false,
       std::nullopt,
       "UP",
       "WB",
       {Write::kWorkingOld, false, RecordList::kConflicts, true, true}},
      {"edited, new place holds the edit which is upstream",
       false,
       "UP",
       "UP",
       "UP",
       {Write::kNone, false, std::nullopt, true, true}},
      {"edited, new place holds the edit",
       false,
       "WB",
       "UP",
       "WB",
       {Write::kNone, false, RecordList::kConflicts, true, true}},
      {"edited, new place holds upstream",
       false,
       "UP",
       "UP",
       "WB",
       {Write::kWorkingOld, false, RecordList::kConflicts, true, true}},
      {"edited, new place differs from both",
       false,
       "X",
       "UP",
       "WB",
       {Write::kNone, true, RecordList::kConflicts, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_rename_pair(c.unchanged, c.working_new, c.upstream_new, c.working_old), c.want);
  }
}

}  // namespace
}  // namespace kavro::module_refresh
