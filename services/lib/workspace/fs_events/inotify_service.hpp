#pragma once
// The kernel's change notification for a set of directories: one inotify
// instance, one non-recursive watch per watched path, and a thread of its
// own that hands every notification (or the service's own failure) to the
// handler. Paths are reported as the watched path, then "/" and the entry's
// name when the event names one.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kavro::fs_events {

enum class EventKind : std::uint8_t {
  kAccess,  // opened, read or closed: nothing changed
  kCreate,
  kModify,
  kRemove,
  kRenameFrom,
  kRenameTo,
  kOverflow,  // the kernel's queue overflowed: events were lost
  kUnmount,   // the file system of a watched directory went away
  kOther,
};

[[nodiscard]] std::string_view to_string(EventKind kind);

struct Notification {
  EventKind kind = EventKind::kOther;
  std::vector<std::string> paths;
  // The service cannot say what changed: everything must be looked at again.
  bool rescan = false;
};

struct ServiceError {
  std::string text;
};

using ServiceEvent = std::variant<Notification, ServiceError>;
using EventHandler = std::function<void(ServiceEvent)>;

class InotifyService {
 public:
  // The handler runs on the service's thread, one event at a time, until the
  // service is destroyed. After a failure of its own the service delivers
  // that failure once and then nothing more.
  [[nodiscard]] static std::expected<std::unique_ptr<InotifyService>, ServiceError> create(EventHandler handler);

  InotifyService(const InotifyService&) = delete;
  InotifyService& operator=(const InotifyService&) = delete;
  // Stops the thread (a handler call in progress finishes first) and closes
  // the instance, which drops every watch.
  ~InotifyService();

  // Watches the directory `path` resolves to, without its subdirectories.
  // The watch follows the directory itself (its inode), not the name; a path
  // that is not a directory is refused.
  [[nodiscard]] std::expected<void, ServiceError> watch(const std::string& path);
  // Ends the watch added under `path`; fails when there is none.
  [[nodiscard]] std::expected<void, ServiceError> unwatch(const std::string& path);

 private:
  InotifyService(int inotify_fd, int stop_fd, EventHandler handler);
  void run();
  // Turns the events in `bytes` into notifications, under the lock.
  std::vector<ServiceEvent> decode(std::string_view bytes);

  int inotify_fd_;
  int stop_fd_;
  EventHandler handler_;
  std::mutex mutex_;
  // One inode has one watch descriptor, however many paths name it: the
  // descriptor lives while any of its paths is watched, and events report
  // the path added last.
  std::map<int, std::vector<std::string>> paths_by_wd_;
  std::map<std::string, int> wd_by_path_;
  std::thread thread_;
};

}  // namespace kavro::fs_events
