#include "fs_events/event_handler.hpp"

#include <algorithm>

#include "log/logger.hpp"
#include "repo/projection_class.hpp"

namespace kavro::fs_events {
namespace {

bool canonical(const std::string& path) {
  return repo::projection_exclusion(path) == repo::ProjectionClass::kCanonical;
}

// Whether the notification may concern a projected path: one that cannot be
// mapped might, and so does one that maps to a canonical path.
bool concerns_projection(const WatchedDirectories& table, const Notification& n) {
  if (n.kind == EventKind::kAccess || n.paths.empty()) return false;
  const auto mapped = table.relative_paths(n.paths);
  return std::any_of(mapped.begin(), mapped.end(), [](const auto& p) { return !p || canonical(*p); });
}

}  // namespace

void handle_filesystem_event(const HandlerState& state, ServiceEvent event) {
  if (auto* failure = std::get_if<ServiceError>(&event)) {
    log::error(kEventsLogTarget, "MODULE_REPO_EVENT_BACKEND_FAILED: requesting full repair",
               {{"error", failure->text}});
    state.sink(std::nullopt);
    return;
  }
  auto& notification = std::get<Notification>(event);
  if (!notification.rescan && !concerns_projection(*state.table, notification)) return;
  log::info(kEventsLogTarget, "MODULE_REPO_FILESYSTEM_EVENT",
            {{"kind", std::string(to_string(notification.kind))}, {"rescan", notification.rescan ? "true" : "false"}});
  if (notification.rescan) {
    state.sink(std::nullopt);
    return;
  }
  // Mapped again: a refresh may have changed the table since the filter.
  const auto mapped = state.table->relative_paths(notification.paths);
  std::vector<std::string> paths;
  for (const auto& p : mapped) {
    if (!p) {
      state.sink(std::nullopt);
      return;
    }
    if (canonical(*p)) paths.push_back(*p);
  }
  state.sink(std::move(paths));
}

}  // namespace kavro::fs_events
