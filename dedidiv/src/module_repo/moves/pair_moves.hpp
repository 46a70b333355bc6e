#pragma once
// Pairs a capture's git changes with the observed projection: refuses any
// combination that does not add up (a path that vanished without git saying
// so, a rename onto an occupied path, ...) and derives the moves. A rename
// an earlier, unfinished pass already made (no row at its source, one at
// its destination) is paired again, from that row. Pure.
//
// What a pass cut short (or a batch of it that landed late) can leave in
// the database is followed toward the disk rather than refused, since every
// later pass would meet it again: a rename whose source holds no row, or
// whose destination already holds one, is a deletion and an addition; an
// edit of a path without a row is an addition; a row whose file is gone
// while git has nothing to say of its path is a deletion.

#include <expected>
#include <string>
#include <vector>

#include "git_snapshot/capture_types.hpp"
#include "module_repo/moves/move_plan.hpp"
#include "module_repo/projection.hpp"

namespace kavro::module_repo::moves {

struct FollowedChanges {
  // The git changes as the projection can follow them.
  std::vector<git_snapshot::GitChange> changes;
  // The captured paths whose row cannot be followed from the acknowledged
  // tree: they get new records.
  std::vector<std::string> new_records;
  // The rows whose file is gone though git reported no change of the path:
  // they are deleted.
  std::vector<std::string> stray_rows;
};

// Needs the acknowledged tree (without it git reported no changes): a
// projection without one is returned as it came.
[[nodiscard]] FollowedChanges follow_changes(const Projection& projection,
                                             const std::vector<git_snapshot::CapturedFile>& captured,
                                             const std::vector<git_snapshot::GitChange>& changes);

// The changes are followed first (follow_changes). The error is one of the fixed texts of a refused pairing ("invalid
// Git addition", "Git rename destination absent or occupied", ...).
[[nodiscard]] std::expected<MovePlan, std::string> pair_moves(const Projection& projection,
                                                              const std::vector<git_snapshot::CapturedFile>& captured,
                                                              const std::vector<git_snapshot::GitChange>& changes);

}  // namespace kavro::module_repo::moves
