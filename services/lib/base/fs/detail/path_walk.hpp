#pragma once
// The start every walk of a path shares: a NUL and a ".." refused before
// anything is opened, then the origin ("/" or ".") opened without following
// a link.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"

namespace kavro::fs::detail {

struct WalkStart {
  DirFd origin;
  std::vector<std::string_view> components;  // views into the walked text
};

// kComponent (EINVAL) for a NUL, kParentTraversal for a "..", kOrigin when
// "/" or "." cannot be opened.
[[nodiscard]] std::expected<WalkStart, PathOpenError> start_walk(const std::string& text);

}  // namespace kavro::fs::detail
