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
// The watcher sends the texts in its write, and a request to the database
// is bounded (16 MiB on the front): a larger file gets no searchable text,
// and a pass sends at most this much text, the rest following in further
// full passes right after it.
inline constexpr std::uint64_t kSentBodyCeiling = 12U << 20;
inline constexpr std::uint64_t kSentBodiesPerPass = 4U << 20;

struct ReconcileObserver {
  // Runs once the capture is done, before anything is observed or written
  // in the second session (lets a test change the database in between).
  std::function<Step<void>()> after_capture;
};

// `changed`: the paths that changed since the last pass (possibly none), or
// nothing for a full pass. A pending repair request makes the pass full.
// When the texts to send exceed kSentBodiesPerPass, the files beyond it are
// written without a body, and full passes follow until every body is in.
[[nodiscard]] Step<void> reconcile_module_repo(session::AdmittedModule& module, PathList changed,
                                               ReconcileObserver observer = {});

}  // namespace kavro::module_repo
