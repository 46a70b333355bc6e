#pragma once
// The conversion and enrichment loops of the watcher. Each waits on its wake
// signal, admits the module services afresh and works the admitted modules;
// neither ever completes.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module_repo/watcher_context.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// One round of the conversion loop over the admitted modules: the worker
// slot (for modules whose stale work this process has settled), then the
// promotion in a session of its own. True when a promotion
// reported work left (the loop then runs again at once).
[[nodiscard]] boost::asio::awaitable<bool> run_conversion_round(std::vector<session::AdmittedModule>& modules,
                                                                const WatcherContext& context);

[[nodiscard]] boost::asio::awaitable<void> conversion_loop(WatcherContext context);

// One sweep of the enrichment loop: the modules take turns, one step per kind
// each turn, until every module has dropped out (a failed step, no cursor,
// or a pair of cursors seen before in this sweep).
[[nodiscard]] boost::asio::awaitable<void> run_enrichment_sweep(std::vector<session::AdmittedModule>& modules,
                                                                const WatcherContext& context);

// Needs the enrichment step slot.
[[nodiscard]] boost::asio::awaitable<void> enrichment_loop(WatcherContext context);

}  // namespace kavro::module_repo
