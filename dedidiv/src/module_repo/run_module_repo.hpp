#pragma once
// The watcher's module repository loop: start-up (the configuration check,
// the two signal listeners, the wake state, the registry live query and its
// forwarder), then the selection over the reconciliation, conversion and
// enrichment loops and the two signals. Only a signal ends it.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "module_repo/step_error.hpp"
#include "module_repo/watcher_context.hpp"

namespace kavro::module_repo {

// The registry's live query, notifying `registry_wake` on every change of an
// enabled module row. The loader's error unchanged; "config: invalid stage
// address `{}`" for a configured database that is no stage name.
[[nodiscard]] std::expected<async::Task<void>, StepError> spawn_registry_waker(
    const boost::asio::any_io_executor& ex, std::shared_ptr<async::Notifier> registry_wake);

// A registry change asks the reconciliation loop for a full pass; never ends.
[[nodiscard]] boost::asio::awaitable<void> registry_forwarder(std::shared_ptr<async::Notifier> registry_wake,
                                                              std::shared_ptr<RepoWake> wake);

using RepoExit = async::MainExit<std::expected<void, StepError>>;

// Settles `exit` with success after SIGINT or SIGTERM (once the paths heard
// and not landed are in the modules' journals), or with an error only
// from the start-up steps, and stays parked so that the tasks it started
// never outlive the context they borrow. Must run on a strand: the loops
// interleave only at their waits. Background tasks (live queries, request
// markers) start on strands of `runtime`.
[[nodiscard]] boost::asio::awaitable<void> run_module_repo(WorkSlots slots, boost::asio::any_io_executor runtime,
                                                           RepoExit exit);

}  // namespace kavro::module_repo
