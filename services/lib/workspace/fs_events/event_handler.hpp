#pragma once
// What a notification of the service means for the watcher: the changed
// repository paths, a request for a full repair (nothing known), or nothing
// worth a pass. Runs on the service's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs_events/inotify_service.hpp"
#include "fs_events/watched_directories.hpp"

namespace kavro::fs_events {

// Where the backend's log events go.
inline constexpr std::string_view kEventsLogTarget = "kavro_lib::repo_commit::events";

// Nothing: the source cannot say what changed, a full repair is needed.
// Otherwise the changed paths in the order reported, none excluded from the
// projection, not deduplicated.
using EventOutcome = std::optional<std::vector<std::string>>;
// Called from any thread; takes the outcome over.
using EventSink = std::function<void(EventOutcome)>;

struct HandlerState {
  std::shared_ptr<const WatchedDirectories> table;
  EventSink sink;
};

// Calls the sink at most once. A service failure is logged
// (MODULE_REPO_EVENT_BACKEND_FAILED) and asks for a repair; a rescan asks for
// a repair; access, a notification without paths, or one whose paths are
// all excluded, is dropped without a word. Otherwise logs
// MODULE_REPO_FILESYSTEM_EVENT and hands over the mapped paths, or asks for
// a repair when one cannot be mapped.
void handle_filesystem_event(const HandlerState& state, ServiceEvent event);

}  // namespace kavro::fs_events
