/*
 * Writes both forms of the placement progress event under one log target and event name, so a
 * single filter finds them together; the longer form differs only by its extra parent field.
 */
#include "module_substrate/placement_phase.hpp"

#include <string>

#include "log/logger.hpp"

namespace kavro::module_substrate {

void log_placement_phase(std::string_view child, std::string_view phase) {
  log::info(kSubstrateLogTarget, "CHILD_PLACEMENT_PHASE",
            {{"child", std::string(child)}, {"phase", std::string(phase)}});
}

void log_placement_phase(std::string_view child, std::string_view phase, std::string_view parent) {
  log::info(kSubstrateLogTarget, "CHILD_PLACEMENT_PHASE",
            {{"child", std::string(child)}, {"phase", std::string(phase)}, {"parent", std::string(parent)}});
}

}  // namespace kavro::module_substrate
