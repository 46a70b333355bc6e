#pragma once
// The watcher process: the runtime, the logger and the module repository
// loop, and the exit status.

#include "module_repo/work_slots.hpp"

namespace kavro::watcher {

// The watcher's own target at info, everything else at warn.
inline constexpr std::string_view kDefaultLogFilter = "kavro_dedidiv=info,warn";

// 0 after SIGINT or SIGTERM; 1 after writing "Error: " and the start-up
// error to stderr; 101 when the runtime or the logger cannot be set up.
[[nodiscard]] int run_watcher(module_repo::WorkSlots slots);

}  // namespace kavro::watcher
