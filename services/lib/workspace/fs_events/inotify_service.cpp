#include "fs_events/inotify_service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "fs/fs_error.hpp"

namespace kavro::fs_events {
namespace {

// What a watch asks for: changes to the entries of the directory. Opens,
// reads, closes and attribute changes say nothing about content the
// projection keeps, and a directory's own removal or rename is reported by
// its parent. IN_EXCL_UNLINK: a file removed while still open is gone.
// No IN_DONT_FOLLOW: a watched path is a descriptor's handle, and with it the
// kernel would watch the /proc entry instead of the directory it stands for.
// Links are kept out where directories are opened (never through a link);
// IN_ONLYDIR refuses whatever else a handle might name.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string os_text(int number) { return fs::Error::from_errno(number).text(); }

ServiceError init_error(int number) {
  std::string text = os_text(number);
  if (number == EMFILE) text += " (too many inotify instances: fs.inotify.max_user_instances)";
  return ServiceError{std::move(text)};
}

ServiceError watch_error(int number, const std::string& path) {
  std::string text = os_text(number) + " (watching " + path + ")";
  if (number == ENOSPC) text += " (inotify watch limit reached: fs.inotify.max_user_watches)";
  return ServiceError{std::move(text)};
}

EventKind kind_of(std::uint32_t mask) {
  if ((mask & IN_CREATE) != 0) return EventKind::kCreate;
  if ((mask & IN_DELETE) != 0) return EventKind::kRemove;
  if ((mask & IN_MODIFY) != 0) return EventKind::kModify;
  if ((mask & IN_MOVED_FROM) != 0) return EventKind::kRenameFrom;
  if ((mask & IN_MOVED_TO) != 0) return EventKind::kRenameTo;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) return EventKind::kAccess;
  return EventKind::kOther;
}

}  // namespace

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::kAccess:
      return "access";
    case EventKind::kCreate:
      return "create";
    case EventKind::kModify:
      return "modify";
    case EventKind::kRemove:
      return "remove";
    case EventKind::kRenameFrom:
      return "rename_from";
    case EventKind::kRenameTo:
      return "rename_to";
    case EventKind::kOverflow:
      return "overflow";
    case EventKind::kUnmount:
      return "unmount";
    case EventKind::kOther:
      return "other";
  }
  return "other";
}

std::expected<std::unique_ptr<InotifyService>, ServiceError> InotifyService::create(EventHandler handler) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(init_error(errno));
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int number = errno;
    ::close(inotify_fd);
    return std::unexpected(ServiceError{os_text(number)});
  }
  std::unique_ptr<InotifyService> service(new InotifyService(inotify_fd, stop_fd, std::move(handler)));
  service->thread_ = std::thread([s = service.get()] { s->run(); });
  return service;
}

InotifyService::InotifyService(int inotify_fd, int stop_fd, EventHandler handler)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

InotifyService::~InotifyService() {
  const std::uint64_t one = 1;
  // An eventfd write of 8 bytes cannot fail short of a counter overflow.
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

std::expected<void, ServiceError> InotifyService::watch(const std::string& path) {
  // Held across the call, so the thread cannot decode an event of the new
  // watch before its path is known.
  std::lock_guard lock(mutex_);
  const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(watch_error(errno, path));
  // The path named another directory before (its descriptor number was
  // reused without an unwatch): that directory's watch ends with its last path.
  if (auto old = wd_by_path_.find(path); old != wd_by_path_.end() && old->second != wd) {
    const int old_wd = old->second;
    auto& others = paths_by_wd_[old_wd];
    std::erase(others, path);
    if (others.empty()) {
      paths_by_wd_.erase(old_wd);
      ::inotify_rm_watch(inotify_fd_, old_wd);
    }
  }
  auto& paths = paths_by_wd_[wd];
  std::erase(paths, path);
  paths.push_back(path);
  wd_by_path_[path] = wd;
  return {};
}

std::expected<void, ServiceError> InotifyService::unwatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = wd_by_path_.find(path);
  if (found == wd_by_path_.end()) return std::unexpected(ServiceError{"no watch on " + path});
  const int wd = found->second;
  wd_by_path_.erase(found);
  auto paths = paths_by_wd_.find(wd);
  if (paths == paths_by_wd_.end()) return {};
  std::erase(paths->second, path);
  if (!paths->second.empty()) return {};
  paths_by_wd_.erase(paths);
  // EINVAL: the kernel dropped the watch already (its directory was removed).
  ::inotify_rm_watch(inotify_fd_, wd);
  return {};
}

std::vector<ServiceEvent> InotifyService::decode(std::string_view bytes) {
  std::vector<ServiceEvent> out;
  std::lock_guard lock(mutex_);
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= bytes.size()) {
    inotify_event head{};
    std::memcpy(&head, bytes.data() + at, sizeof head);
    const std::string_view padded = bytes.substr(at + sizeof head, head.len);
    const std::string_view name = padded.substr(0, std::min(padded.find('\0'), padded.size()));
    at += sizeof head + head.len;

    if ((head.mask & IN_Q_OVERFLOW) != 0) {
      out.emplace_back(Notification{EventKind::kOverflow, {}, true});
      continue;
    }
    auto paths = paths_by_wd_.find(head.wd);
    if ((head.mask & IN_IGNORED) != 0) {
      // The kernel ended the watch (its directory is gone): its paths have none.
      if (paths != paths_by_wd_.end()) {
        for (const auto& p : paths->second) wd_by_path_.erase(p);
        paths_by_wd_.erase(paths);
      }
      continue;
    }
    // A watch this service already ended: whoever ended it looks at that
    // directory afresh anyway.
    if (paths == paths_by_wd_.end() || paths->second.empty()) continue;
    const std::string& watched = paths->second.back();
    if ((head.mask & IN_UNMOUNT) != 0) {
      out.emplace_back(Notification{EventKind::kUnmount, {watched}, true});
      continue;
    }
    std::string path = name.empty() ? watched : watched + "/" + std::string(name);
    out.emplace_back(Notification{kind_of(head.mask), {std::move(path)}, false});
  }
  return out;
}

void InotifyService::run() {
  // Large enough for many events per read; aligned for inotify_event.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      handler_(ServiceError{"inotify poll failed: " + os_text(errno)});
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(ServiceError{"inotify read failed: " + os_text(errno)});
      return;
    }
    for (auto& event : decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      handler_(std::move(event));
    }
  }
}

}  // namespace kavro::fs_events
