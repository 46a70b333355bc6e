#pragma once
// The table of watched directories that the event backend and the event
// handler share: the handle path a directory is watched under
// ("/proc/self/fd/N" of its pinned descriptor) → its path inside the module
// repository when it was pinned ("" for the root). Behind a readers-writer
// lock that no caller holds across a system call or the sink.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::fs_events {

class WatchedDirectories {
 public:
  // Replaces an entry under the same handle path.
  void insert(std::string handle, std::string relative);
  void erase(const std::string& handle);

  // The handle paths of `relative` and of every directory below it.
  [[nodiscard]] std::vector<std::string> handles_under(std::string_view relative) const;
  // Whether some entry names the directory `relative`.
  [[nodiscard]] bool contains_relative(std::string_view relative) const;

  // The repository path of each reported path (see event_relative_path),
  // all read under one lock.
  [[nodiscard]] std::vector<std::optional<std::string>> relative_paths(const std::vector<std::string>& reported) const;

  // Every watched relative path, sorted (diagnostics and tests).
  [[nodiscard]] std::vector<std::string> relative_paths() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> by_handle_;
};

// The repository path a reported path stands for: the entry whose handle
// path is a leading part of it (segment by segment), then the rest. Nothing
// when no entry matches, when the rest is not UTF-8, or when it names the
// root itself. Pure over the given table.
[[nodiscard]] std::optional<std::string> event_relative_path(const std::map<std::string, std::string>& table,
                                                             std::string_view reported);

}  // namespace kavro::fs_events
