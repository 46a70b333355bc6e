/*
 * Translates paths reported under a descriptor's handle into repository paths. Changes take the
 * lock exclusively while lookups share it, so a lookup never sees a half-made change. Results are
 * copies that outlive the lock, but a later change can make them outdated. The matching is a free
 * function that takes no lock itself; the member calling it holds one for the whole batch.
 */
#include "fs_events/watched_directories.hpp"

#include <algorithm>
#include <mutex>

#include "text/utf8.hpp"

namespace kavro::fs_events {

void WatchedDirectories::insert(std::string handle, std::string relative) {
  std::unique_lock lock(mutex_);
  by_handle_.insert_or_assign(std::move(handle), std::move(relative));
}

void WatchedDirectories::erase(const std::string& handle) {
  std::unique_lock lock(mutex_);
  by_handle_.erase(handle);
}

std::vector<std::string> WatchedDirectories::handles_under(std::string_view relative) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [handle, path] : by_handle_) {
    // The slash test keeps siblings apart: for "src", "src/a" is below but "src2" is not. The size
    // test comes first so that the index stays in range.
    const bool below = path.size() > relative.size() && path.starts_with(relative) && path[relative.size()] == '/';
    if (path == relative || below) out.push_back(handle);
  }
  return out;
}

bool WatchedDirectories::contains_relative(std::string_view relative) const {
  std::shared_lock lock(mutex_);
  for (const auto& entry : by_handle_) {
    if (entry.second == relative) return true;
  }
  return false;
}

std::vector<std::optional<std::string>> WatchedDirectories::relative_paths(
    const std::vector<std::string>& reported) const {
  std::shared_lock lock(mutex_);
  std::vector<std::optional<std::string>> out;
  out.reserve(reported.size());
  for (const auto& r : reported) out.push_back(event_relative_path(by_handle_, r));
  return out;
}

std::vector<std::string> WatchedDirectories::relative_paths() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : by_handle_) out.push_back(entry.second);
  std::sort(out.begin(), out.end());
  return out;
}

// With "/proc/self/fd/7" mapped to "src", "/proc/self/fd/7/a.c" is tried as "/proc", "/proc/self",
// "/proc/self/fd" and then the handle, giving "src/a.c". Handle 7 never matches
// "/proc/self/fd/71", because cuts fall only at slashes.
std::optional<std::string> event_relative_path(const std::map<std::string, std::string>& table,
                                               std::string_view reported) {
  // A shorter leading part sorts before a longer one, so the first match in
  // key order is the shortest: try the cuts at each '/' from the left.
  for (std::size_t cut = reported.find('/', 1);; cut = reported.find('/', cut + 1)) {
    const std::string_view key = reported.substr(0, cut);
    if (auto found = table.find(std::string(key)); found != table.end()) {
      // Without the npos case, cut + 1 would wrap to 0 and the whole reported path would become
      // the rest.
      const std::string_view rest = cut == std::string_view::npos ? std::string_view() : reported.substr(cut + 1);
      // An empty result is not a dropped event: the event handler answers it by asking for a full
      // repair.
      if (!text::is_valid_utf8(rest)) return std::nullopt;
      const std::string& directory = found->second;
      std::string out;
      if (directory.empty()) {
        out = std::string(rest);
      } else if (rest.empty()) {
        out = directory;
      } else {
        out = directory + "/" + std::string(rest);
      }
      if (out.empty()) return std::nullopt;
      return out;
    }
    if (cut == std::string_view::npos) return std::nullopt;
  }
}

}  // namespace kavro::fs_events
