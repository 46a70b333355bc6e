#pragma once
// Pairs a capture's git changes with the observed projection: refuses any
// combination that does not add up (a path that vanished without git saying
// so, a rename onto an occupied path, ...) and derives the moves. A rename
// an earlier, unfinished pass already made (no row at its source, one at
// its destination) is paired again, from that row. Pure.

#include <expected>
#include <string>
#include <vector>

#include "git_snapshot/capture_types.hpp"
#include "module_repo/moves/move_plan.hpp"
#include "module_repo/projection.hpp"

namespace kavro::module_repo::moves {

// The error is one of the fixed texts of a refused pairing ("invalid Git
// addition", "Git rename destination absent or occupied", ...).
[[nodiscard]] std::expected<MovePlan, std::string> pair_moves(const Projection& projection,
                                                              const std::vector<git_snapshot::CapturedFile>& captured,
                                                              const std::vector<git_snapshot::GitChange>& changes);

}  // namespace kavro::module_repo::moves
