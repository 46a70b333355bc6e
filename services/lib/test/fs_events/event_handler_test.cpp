// What one notification of the service becomes for the sink: changed
// repository paths, a repair request, or nothing.

#include <gtest/gtest.h>

#include "fs_events/event_handler.hpp"

namespace kavro::fs_events {
namespace {

using Paths = std::vector<std::string>;

struct Case {
  std::string_view name;
  ServiceEvent event;
  // Needed beside the outcome because an empty outcome alone cannot tell a repair request from a
  // sink that was not called.
  int calls;                     // how often the sink ran: 0 or 1
  std::optional<Paths> outcome;  // nothing: a repair
};

// The last flag asks for a rescan; the cases that need it set build their notification directly.
Notification change(EventKind kind, Paths paths) { return Notification{kind, std::move(paths), false}; }

TEST(EventHandlerTest, MapsReportedPathsOrAsksForARepair) {
  // Maps each descriptor's path to the repository path it stands for. A report of
  // /proc/self/fd/12/a.md swaps the first part for docs and becomes docs/a.md; under the root,
  // whose path is empty, x stays x with no leading slash.
  auto table = std::make_shared<WatchedDirectories>();
  table->insert("/proc/self/fd/1", "");
  table->insert("/proc/self/fd/12", "docs");
  // Exclusion goes by the whole name: dist is dropped, dist-notes is reported.
  table->insert("/proc/self/fd/20", "docs/dist-notes");

  // Excluded paths are dropped one by one, and the sink stays silent if none remain. A path that
  // cannot be mapped turns the notification into a repair instead. Order and repeats are kept as
  // reported.
  const std::vector<Case> cases = {
      {"a new file in a folder", change(EventKind::kCreate, {"/proc/self/fd/12/a.md"}), 1, Paths{"docs/a.md"}},
      {"a file in the root", change(EventKind::kModify, {"/proc/self/fd/1/x"}), 1, Paths{"x"}},
      {"a folder reported about itself", change(EventKind::kOther, {"/proc/self/fd/20"}), 1, Paths{"docs/dist-notes"}},
      {"both names of a rename, in order",
       change(EventKind::kRenameTo, {"/proc/self/fd/12/b.md", "/proc/self/fd/1/a.md", "/proc/self/fd/12/b.md"}), 1,
       Paths{"docs/b.md", "a.md", "docs/b.md"}},
      {"an excluded path beside a projected one",
       change(EventKind::kRenameTo, {"/proc/self/fd/1/dist", "/proc/self/fd/1/b"}), 1, Paths{"b"}},
      // Descriptor 1's handle is no leading part of descriptor 13's.
      {"a directory nobody pinned", change(EventKind::kCreate, {"/proc/self/fd/13/a.md"}), 1, std::nullopt},
      {"the root itself", change(EventKind::kOther, {"/proc/self/fd/1"}), 1, std::nullopt},
      {"a name that is not UTF-8", change(EventKind::kCreate, {"/proc/self/fd/12/\xff.md"}), 1, std::nullopt},
      {"lost events", Notification{EventKind::kOverflow, {}, true}, 1, std::nullopt},
      {"a rescan whatever its paths", Notification{EventKind::kCreate, {"/proc/self/fd/1/dist"}, true}, 1,
       std::nullopt},
      {"the service failed", ServiceError{"inotify read failed"}, 1, std::nullopt},
      {"reading a file", change(EventKind::kAccess, {"/proc/self/fd/12/a.md"}), 0, std::nullopt},
      {"no paths", change(EventKind::kModify, {}), 0, std::nullopt},
      {"only excluded paths", change(EventKind::kCreate, {"/proc/self/fd/1/node_modules", "/proc/self/fd/12/.env"}), 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    EventOutcome got;
    // The sink writes to this round's locals, and the count is read straight after the handler
    // returns, so the call has to happen inside it.
    HandlerState state{table, [&](EventOutcome o) {
                         ++calls;
                         got = std::move(o);
                       }};
    handle_filesystem_event(state, c.event);
    EXPECT_EQ(calls, c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(got, c.outcome);
    }
  }
}

}  // namespace
}  // namespace kavro::fs_events
