#pragma once
// One enrichment step for one module and kind: the next candidate after the
// kind's rotating cursor is captured in one service session, its text goes
// to the provider with no session open, and the result is published in a
// second session by a function that takes it only while the file is still
// exactly as captured. A provider failure is logged and never fails the
// step: the next call moves on to the next file.

#include "module_repo/work_slots.hpp"

namespace kavro::module_repo {

[[nodiscard]] Step<void> enrich_repo_step(session::AdmittedModule& module, EnrichmentSweep& sweep, EnrichmentKind kind);

}  // namespace kavro::module_repo
