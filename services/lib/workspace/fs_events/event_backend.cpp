#include "fs_events/event_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "conversion/capture_gate.hpp"
#include "fs/dir_stream.hpp"
#include "git_snapshot/capture_errors.hpp"
#include "repo/directory_listing.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::fs_events {
namespace {

using git_snapshot::io_failure;
using repo::RepoCommitError;

constexpr std::string_view kHandlePrefix = "/proc/self/fd/";
// A directory, read-only, never through a link, not inherited by children.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string handle_path(int fd) { return fmt::format("{}{}", kHandlePrefix, fd); }

std::optional<int> handle_descriptor(std::string_view handle) {
  if (!handle.starts_with(kHandlePrefix)) return std::nullopt;
  handle.remove_prefix(kHandlePrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(handle.data(), handle.data() + handle.size(), fd);
  if (ec != std::errc() || end != handle.data() + handle.size()) return std::nullopt;
  return fd;
}

// The entry vanished, is not a directory, or is a symbolic link.
bool skipped_open(int number) { return number == ENOENT || number == ENOTDIR || number == ELOOP; }

// One directory on the stack of a walk: a reader of its own (so the pinned
// descriptor keeps no position), its path and depth, and the pinned one.
struct WalkFrame {
  fs::DirStream reader;
  std::string relative;
  std::uint64_t depth = 0;
  fs::DirFd pinned;
};

// One start, or one refreshed path: the limits with a fresh entries budget,
// and where pinned directories go.
struct Walk {
  const conversion::CaptureLimits& limits;
  std::uint64_t budget;
  InotifyService& service;
  WatchedDirectories& table;
  std::map<int, fs::DirFd>& pinned;
};

std::expected<WalkFrame, RepoCommitError> pin_event_directory(fs::DirFd dir, std::string relative, std::uint64_t depth,
                                                              Walk& walk) {
  if (relative.size() > repo::kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
  if (depth > walk.limits.snapshot_depth_max) {
    return std::unexpected(repo::repo_message_error(repo::depth_limit_message(depth, walk.limits.snapshot_depth_max)));
  }
  std::string handle = handle_path(dir.get());
  walk.table.insert(handle, relative);
  if (auto watched = walk.service.watch(handle); !watched) {
    return std::unexpected(registration_failed_error(watched.error()));
  }
  auto reader = fs::open_dir_stream(dir.get());
  if (!reader) return io_failure("enumerate event directories", reader.error());
  return WalkFrame{std::move(*reader), std::move(relative), depth, std::move(dir)};
}

// Depth first with an explicit stack, so depth costs no call stack. A
// directory's pinned descriptor joins the backend's list once all its
// subdirectories are walked; on failure the frames still on the stack close
// theirs and those already listed stay.
std::expected<void, RepoCommitError> register_event_subtree(fs::DirFd start, std::string relative, std::uint64_t depth,
                                                            Walk& walk) {
  std::vector<WalkFrame> stack;
  auto first = pin_event_directory(std::move(start), std::move(relative), depth, walk);
  if (!first) return std::unexpected(std::move(first.error()));
  stack.push_back(std::move(*first));

  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.reader.get());
    if (entry == nullptr && errno == 0) {
      const int fd = top.pinned.get();
      [[maybe_unused]] auto [at, added] = walk.pinned.emplace(fd, std::move(top.pinned));
      assert(added);
      stack.pop_back();
      continue;
    }
    if (walk.budget == 0) return git_snapshot::entries_limit_failure(walk.limits.snapshot_entries_max);
    --walk.budget;
    if (entry == nullptr) return io_failure("read event directory", errno);

    const std::string_view name(entry->d_name);
    if (!text::is_valid_utf8(name) || name == "." || name == "..") continue;
    std::string child = top.relative.empty() ? std::string(name) : fmt::format("{}/{}", top.relative, name);
    if (repo::projection_exclusion(child) != repo::ProjectionClass::kCanonical) continue;
    if (repo::check_path_segment(name)) continue;
    // A type the directory stream already gives needs no open to rule out.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR) continue;

    const int fd = ::openat(top.pinned.get(), entry->d_name, kDirectoryFlags);
    if (fd < 0) {
      if (skipped_open(errno)) continue;
      return io_failure("pin event directory", errno);
    }
    const std::uint64_t child_depth = top.depth + 1;
    auto frame = pin_event_directory(fs::DirFd(fd), std::move(child), child_depth, walk);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // `top` is invalid once the stack grows.
    stack.push_back(std::move(*frame));
  }
  return {};
}

std::expected<fs::DirFd, RepoCommitError> open_root(const fs::DirFd& root, std::string_view operation) {
  const int fd = ::openat(root.get(), ".", kDirectoryFlags);
  if (fd < 0) return io_failure(operation, errno);
  return fs::DirFd(fd);
}

// Ends the watches of `path` and everything below it and closes their
// descriptors; a watch that cannot be removed is gone already.
void drop_watches_under(std::string_view path, InotifyService& service, WatchedDirectories& table,
                        std::map<int, fs::DirFd>& pinned) {
  for (const auto& handle : table.handles_under(path)) {
    (void)service.unwatch(handle);
    table.erase(handle);
    if (auto fd = handle_descriptor(handle)) pinned.erase(*fd);
  }
}

}  // namespace

RepoCommitError registration_failed_error(const ServiceError& error) {
  return repo::repo_message_error("module event registration failed: " + error.text);
}

std::expected<EventBackend, RepoCommitError> start_event_backend(const fs::DirFd& root,
                                                                 const conversion::CaptureLimits& limits,
                                                                 EventSink sink) {
  EventBackend backend;
  backend.table_ = std::make_shared<WatchedDirectories>();
  HandlerState state{backend.table_, std::move(sink)};
  auto service = InotifyService::create(
      [state = std::move(state)](ServiceEvent event) { handle_filesystem_event(state, std::move(event)); });
  if (!service) return std::unexpected(registration_failed_error(service.error()));
  backend.service_ = std::move(*service);

  auto pinned_root = open_root(root, "pin event root");
  if (!pinned_root) return std::unexpected(std::move(pinned_root.error()));
  struct stat st {};
  if (::fstat(pinned_root->get(), &st) != 0) return io_failure("inspect watched root", errno);
  backend.root_device_ = st.st_dev;
  backend.root_inode_ = st.st_ino;

  Walk walk{limits, limits.snapshot_entries_max, *backend.service_, *backend.table_, backend.pinned_};
  auto registered = register_event_subtree(std::move(*pinned_root), "", 0, walk);
  // A failed start leaves nothing: the backend goes with its service and descriptors.
  if (!registered) return std::unexpected(std::move(registered.error()));
  return backend;
}

std::expected<void, RepoCommitError> refresh_watched_directories(const fs::DirFd& root, EventBackend& backend,
                                                                 const std::vector<std::string>& paths,
                                                                 const conversion::CaptureLimits& limits) {
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return io_failure("check watched root", errno);
  if (st.st_dev != backend.root_device_ || st.st_ino != backend.root_inode_) {
    return std::unexpected(repo::repo_message_error("watched root changed; full repair required"));
  }
  auto& service = *backend.service_;
  auto& table = *backend.table_;
  for (const auto& path : paths) {
    if (repo::projection_exclusion(path) != repo::ProjectionClass::kCanonical) {
      return std::unexpected(RepoCommitError::excluded_path(path));
    }
    drop_watches_under(path, service, table, backend.pinned_);

    auto opened = open_root(root, "open refreshed watch root");
    if (!opened) return std::unexpected(std::move(opened.error()));
    fs::DirFd current = std::move(*opened);
    std::string so_far;
    std::uint64_t depth = 0;
    std::string_view rest = path;
    for (;;) {
      const auto slash = rest.find('/');
      const std::string segment(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.find('\0') != std::string::npos) return io_failure("admit new watched directory", EINVAL);
      // Event paths are names the kernel gave; anything else names no directory here.
      if (segment.empty() || segment == "." || segment == "..") break;
      const int fd = ::openat(current.get(), segment.c_str(), kDirectoryFlags);
      if (fd < 0) {
        if (skipped_open(errno)) break;
        return io_failure("admit new watched directory", errno);
      }
      current = fs::DirFd(fd);
      so_far = so_far.empty() ? segment : so_far + "/" + segment;
      ++depth;
      if (table.contains_relative(so_far)) {
        if (rest.empty()) break;
        continue;
      }
      Walk walk{limits, limits.snapshot_entries_max, service, table, backend.pinned_};
      auto registered = register_event_subtree(std::move(current), so_far, depth, walk);
      if (!registered) return registered;
      break;
    }
  }
  return {};
}

}  // namespace kavro::fs_events
