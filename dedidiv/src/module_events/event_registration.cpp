/*
 * Starts or refreshes the file-system watches of one module and hands the backend back as an
 * opaque shared handle. A request first opens a service session and gets the capture root from it,
 * then goes to one of two coroutines that do the directory work through run_blocking. Events found
 * later travel through the sink into the shared wake, from which the passes take their paths. The
 * session is finished last, and the handle is returned only if that succeeds.
 */
#include "module_events/event_registration.hpp"

#include <memory>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "conversion/capture_gate.hpp"
#include "fs_events/event_backend.hpp"

namespace kavro::module_events {
namespace {

using module_repo::EventRegistration;
using module_repo::StepError;
using Registered = std::expected<EventRegistration, StepError>;
using Started = std::expected<std::shared_ptr<fs_events::EventBackend>, repo::RepoCommitError>;

StepError repo_error(const repo::RepoCommitError& error) { return StepError::text(error.text()); }

// The start walks the whole tree, so it runs on a thread of its own.
boost::asio::awaitable<Registered> start_backend(conversion::CaptureRoot root, fs_events::EventSink sink) {
  // The closure owns the root and the sink, so both outlive the walk. Moving the sink out makes it
  // good for one call.
  auto work = [root = std::move(root), sink = std::move(sink)]() mutable -> Started {
    auto started = fs_events::start_event_backend(*root.root, root.limits, std::move(sink));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_shared<fs_events::EventBackend>(std::move(*started));
  };
  auto running = async::run_blocking(std::move(work));
  auto ran = co_await std::move(running);
  // Two layers of result: the outer one fails when the work itself did not complete, the inner one
  // carries the backend's own error.
  if (!ran) co_return std::unexpected(repo_error(repo::repo_message_error("module event registration worker failed")));
  if (!*ran) co_return std::unexpected(repo_error(ran->error()));
  co_return EventRegistration(std::move(**ran));
}

// A refresh walks only what is new below the paths; it runs off the
// runtime's threads as well. The thread holds its own share of the backend.
boost::asio::awaitable<Registered> refresh_backend(conversion::CaptureRoot root, EventRegistration existing,
                                                   std::vector<std::string> paths) {
  // The cast is unchecked: `existing` must be a handle that start_backend made.
  auto backend = std::static_pointer_cast<fs_events::EventBackend>(existing);
  auto work = [root = std::move(root), backend, paths = std::move(paths)] {
    return fs_events::refresh_watched_directories(*root.root, *backend, paths, root.limits);
  };
  auto running = async::run_blocking(std::move(work));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(StepError::text(ran.error().text));
  if (!*ran) co_return std::unexpected(repo_error(ran->error()));
  // The same handle goes back, so a caller that stores it again keeps the one backend.
  co_return existing;
}

}  // namespace

fs_events::EventSink module_event_sink(module_repo::Label label, std::shared_ptr<module_repo::RepoWake> wake) {
  // The sink holds its own label and a share of the wake, since events keep arriving after the
  // request is gone.
  return [label = std::move(label), wake = std::move(wake)](fs_events::EventOutcome outcome) {
    wake->mark_paths_dirty(label, outcome);
  };
}

module_repo::Step<EventRegistration> register_module_events(module_repo::EventRegistrationRequest request) {
  auto opened = co_await session::open_dedidiv_service_session(request.module);
  if (!opened) co_return std::unexpected(StepError::text(opened.error().text()));
  auto root = co_await conversion::open_capture_root(*opened);
  if (!root) co_return std::unexpected(repo_error(root.error()));

  Registered registered;
  if (!request.existing) {
    auto starting = start_backend(std::move(*root), module_event_sink(request.label, request.wake));
    registered = co_await std::move(starting);
  } else {
    // Copied, not moved, because the caller may still need the list: beside_pass reconciles the
    // same paths next. A null list becomes an empty one.
    std::vector<std::string> paths = request.paths ? *request.paths : std::vector<std::string>{};
    auto refreshing = refresh_backend(std::move(*root), request.existing, std::move(paths));
    registered = co_await std::move(refreshing);
  }
  // A failed start or refresh returns its own error before the session's finish is tried.
  if (!registered) co_return registered;
  // If this fails after a refresh, the caller still holds the old handle, though its watches may
  // already have changed.
  auto finished = session::ensure_work_terminalizable(std::move(*opened));
  if (!finished) co_return std::unexpected(StepError::substrate(std::move(finished.error())));
  co_return registered;
}

}  // namespace kavro::module_events
