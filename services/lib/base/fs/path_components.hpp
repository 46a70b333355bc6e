#pragma once
// Splitting a slash-separated path into the names a descriptor walk opens one
// at a time. A ".." anywhere refuses the whole path up front, so a walk that
// would climb out creates or opens nothing first.

#include <optional>
#include <string_view>
#include <vector>

namespace kavro::fs {

// The components of `path` with empty and "." ones dropped; nothing when one
// of them is "..". The views point into `path`.
[[nodiscard]] std::optional<std::vector<std::string_view>> path_components(std::string_view path);

// "/" for an absolute path, "." for a relative one: where the walk starts.
[[nodiscard]] inline const char* path_origin(std::string_view path) {
  return !path.empty() && path.front() == '/' ? "/" : ".";
}

}  // namespace kavro::fs
