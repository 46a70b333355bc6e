#pragma once
// One reconciliation of a module: the projection observed, the module's
// files captured into the watcher's private git store, moves paired, and the
// whole membership written in one guarded statement that refuses when the
// projection or the acknowledged tree changed since they were observed.
// Nothing of the projection changes unless that statement commits.

#include <functional>

#include "module_repo/step_error.hpp"
#include "module_repo/work_slots.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// Largest file that gets searchable text, whatever the settings say.
inline constexpr std::uint64_t kSearchableBodyCeiling = 33554432;

struct ReconcileObserver {
  // Runs once the capture is done, before anything is observed or written
  // in the second session (lets a test change the database in between).
  std::function<Step<void>()> after_capture;
};

// `changed`: the paths that changed since the last pass (possibly none), or
// nothing for a full pass. A pending repair request makes the pass full.
[[nodiscard]] Step<void> reconcile_module_repo(session::AdmittedModule& module, PathList changed,
                                               ReconcileObserver observer = {});

}  // namespace kavro::module_repo
