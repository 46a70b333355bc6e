#pragma once
// A module's file-system registration, the slot the reconciliation step
// fills: a new event backend started on a blocking thread (its events mark
// the module's paths dirty), or the watches of the changed paths refreshed.
// Both in a service session that has passed the capture gates.

#include "fs_events/event_handler.hpp"
#include "module_repo/repo_wake.hpp"
#include "module_repo/work_slots.hpp"

namespace kavro::module_events {

// The sink of one module: its outcomes are marked in `wake` under `label`.
[[nodiscard]] fs_events::EventSink module_event_sink(module_repo::Label label,
                                                     std::shared_ptr<module_repo::RepoWake> wake);

// A new backend when `existing` is empty, else `existing` with the watches
// below `paths` rebuilt. The gates' and the backend's errors as their text;
// "invalid relative directory: module event registration worker failed"
// when the start's thread failed; a new backend is kept only once the
// session finished cleanly.
[[nodiscard]] module_repo::Step<module_repo::EventRegistration> register_module_events(
    module_repo::EventRegistrationRequest request);

}  // namespace kavro::module_events
