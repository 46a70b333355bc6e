#pragma once
// Which repository paths changed on disk between reconciliation passes:
// every directory of a module is pinned by an open descriptor (opened from
// its pinned parent, never through a symbolic link) and watched, without
// recursion, under that descriptor's handle path "/proc/self/fd/N", so a
// watch is bound to the directory and not to a name. The backend never
// changes its watches by itself: a new directory shows up as an event for
// its path, and only a refresh of that path watches it. Blocking.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/dir_fd.hpp"
#include "fs_events/event_handler.hpp"
#include "fs_events/inotify_service.hpp"
#include "fs_events/watched_directories.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::conversion {
struct CaptureLimits;
}

namespace kavro::fs_events {

class EventBackend;

// Pins and watches every directory of the module below `root` (borrowed),
// within the depth and entries limits, and hands what the kernel reports to
// `sink` from the service's thread. Errors: "module event registration
// failed: {}" (the service), Io "pin event root" / "inspect watched root" /
// "enumerate event directories" / "read event directory" / "pin event
// directory", PathTooLong, the folder-levels and directory-entries texts.
// Nothing is left behind by a failed start.
[[nodiscard]] std::expected<EventBackend, repo::RepoCommitError> start_event_backend(
    const fs::DirFd& root, const conversion::CaptureLimits& limits, EventSink sink);

// Drops the watches at and below each of `paths` and watches again what
// exists there now. The paths are taken in order; the first error ends the
// call (the backend keeps the watches it has then). Errors: Io "check
// watched root"; "watched root changed; full repair required" when `root` is
// another directory than the one the backend started from (give the backend
// up); ExcludedPath (the root "" included); Io "open refreshed watch root" /
// "admit new watched directory"; the walk's errors.
[[nodiscard]] std::expected<void, repo::RepoCommitError> refresh_watched_directories(
    const fs::DirFd& root, EventBackend& backend, const std::vector<std::string>& paths,
    const conversion::CaptureLimits& limits);

// InvalidDirectory "module event registration failed: {text}".
[[nodiscard]] repo::RepoCommitError registration_failed_error(const ServiceError& error);

class EventBackend {
 public:
  EventBackend(EventBackend&&) noexcept = default;
  EventBackend& operator=(EventBackend&&) = delete;
  // The service stops first, so no handler runs while descriptors close.
  ~EventBackend() = default;

  // The repository paths of the watched directories, sorted.
  [[nodiscard]] std::vector<std::string> watched_directories() const { return table_->relative_paths(); }

 private:
  friend std::expected<EventBackend, repo::RepoCommitError> start_event_backend(const fs::DirFd&,
                                                                                const conversion::CaptureLimits&,
                                                                                EventSink);
  friend std::expected<void, repo::RepoCommitError> refresh_watched_directories(const fs::DirFd&, EventBackend&,
                                                                                const std::vector<std::string>&,
                                                                                const conversion::CaptureLimits&);
  EventBackend() = default;

  // Declared in reverse order of release.
  std::shared_ptr<WatchedDirectories> table_;
  std::map<int, fs::DirFd> pinned_;  // by descriptor number
  std::unique_ptr<InotifyService> service_;
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
};

}  // namespace kavro::fs_events
