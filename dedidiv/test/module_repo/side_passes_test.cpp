/*
 * Checks which paths a set of claimed roots covers or meets, and how leave_claimed trims a full
 * pass's batch against such claims. A batch holds indexes into the plan's lists, so each expected
 * result has to be read against the plan. leave_claimed also changes the claims it is given: both
 * ends of a move it drops are added, which lets a later batch see the drop.
 */
#include "module_repo/side_passes.hpp"

#include <gtest/gtest.h>

namespace kavro::module_repo {
namespace {

TEST(PathRootsTest, ARootStandsForItselfAndWhatLiesBelowIt) {
  PathRoots roots;
  roots.add(std::vector<std::string>{"docs", "keep/a.md"});
  // A path is covered when it is a root or lies below one, and a match must end at a slash: docs
  // covers docs/x.md but not docs-old/x.md. A path is also met when a root lies below it, so keep
  // and the empty path meet keep/a.md without being covered.
  struct Case {
    const char* path;
    bool covered;
    bool met;
  };
  const Case cases[] = {
      {"docs", true, true},
      {"docs/x.md", true, true},
      {"docs/sub/y.md", true, true},
      {"docs-old/x.md", false, false},
      {"doc", false, false},
      {"keep/a.md", true, true},
      {"keep/a.md.bak", false, false},
      {"keep", false, true},
      {"", false, true},
      {"keep/b.md", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(roots.covers(c.path), c.covered);
    EXPECT_EQ(roots.meets(c.path), c.met);
  }
  roots.remove("docs");
  EXPECT_FALSE(roots.covers("docs/x.md"));
  EXPECT_EQ(roots.list(), std::vector<std::string>{"keep/a.md"});
}

// A full pass's batch beside passes that claimed some paths: what touches
// them is left out, and a move left out takes its other end with it.
TEST(LeaveClaimedTest, WhatTouchesAClaimedPathIsLeftOut) {
  PlanPaths plan;
  plan.entries = {"docs/a.md", "docs/b.md", "new/moved.md", "keep/c.md"};
  // Move 0 arrives at entry 2, so the two are dropped together; move 1's destination has no entry.
  plan.moves = {{"old/moved.md", "new/moved.md"}, {"x/y.md", "z/y.md"}};
  plan.deleted = {"gone/one.md", "docs/b-old.md"};
  plan.dirs = {{"old", "new"}};
  PassBatch batch;
  batch.entries = {0, 1, 2, 3};
  batch.moves = {0, 1};
  batch.deleted = {0, 1};
  batch.respell = {0, 1};
  batch.dir_moves = true;
  batch.respell_dirs = true;

  struct Case {
    const char* name;
    std::vector<std::string> claimed;
    PassBatch want;
    std::vector<std::string> claims_after;
  };
  const Case cases[] = {
      {"nothing claimed", {}, batch, {}},
      {"a claimed file and a claimed folder",
       {"docs/a.md", "gone"},
       PassBatch{{1, 2, 3}, {0, 1}, true, {1}, {0, 1}, true},
       {"docs/a.md", "gone"}},
      {"a move's source: the move, its arrival and its re-spelling go, and the folders with them",
       {"old/moved.md"},
       PassBatch{{0, 1, 3}, {1}, false, {0, 1}, {1}, false},
       {"new/moved.md", "old/moved.md"}},
      {"a move's destination folder",
       {"z"},
       PassBatch{{0, 1, 2, 3}, {0}, true, {0, 1}, {0}, true},
       {"x/y.md", "z", "z/y.md"}},
      {"a path below a folder that moves: the folder move goes, its file moves stay",
       {"new/other.md"},
       PassBatch{{0, 1, 2, 3}, {0, 1}, false, {0, 1}, {0, 1}, false},
       {"new/other.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because leave_claimed adds to it.
    PathRoots claims;
    claims.add(c.claimed);
    EXPECT_EQ(leave_claimed(batch, plan, claims), c.want);
    EXPECT_EQ(claims.list(), c.claims_after);
  }
  // A re-spelling whose move an earlier batch left out goes too.
  PathRoots claims;
  claims.add(std::vector<std::string>{"x/y.md"});
  // This batch lists no moves, so re-spelling 1 can only go because of the claim on x/y.md.
  PassBatch respelling;
  respelling.respell = {0, 1};
  EXPECT_EQ(leave_claimed(respelling, plan, claims).respell, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace kavro::module_repo
