#pragma once
// The one progress event of a child placement: each completed phase logs
// CHILD_PLACEMENT_PHASE with the child and the phase (and, for the
// reservation, the parent), so an operator can see where a placement stopped.

#include <string_view>

namespace kavro::module_substrate {

inline constexpr std::string_view kSubstrateLogTarget = "kavro_lib::module_substrate";

void log_placement_phase(std::string_view child, std::string_view phase);
void log_placement_phase(std::string_view child, std::string_view phase, std::string_view parent);

}  // namespace kavro::module_substrate
