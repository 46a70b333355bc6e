#pragma once
// Opening a folder below a trusted root (a module root whose own path the
// operator chose): the root is opened as given, then every component below
// it one at a time without following a link, so nothing inside the tree can
// lead the walk out of it.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string_view>

#include "fs/dir_fd.hpp"
#include "fs/path_components.hpp"

namespace kavro::fs {

// `relative` is slash-separated; empty and "." components are skipped and
// ".." anywhere is refused (EINVAL). A missing component, a link or a
// non-directory fails with the system error of the step.
[[nodiscard]] inline std::expected<DirFd, Error> open_below_nofollow(const std::filesystem::path& root,
                                                                     std::string_view relative) {
  const auto parts = path_components(relative);
  if (!parts) return std::unexpected(Error::from_errno(EINVAL));
  auto dir = open_directory(root);
  if (!dir) return std::unexpected(dir.error());
  for (const auto part : *parts) {
    auto next = open_directory_at(*dir, part);
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
  }
  return std::move(*dir);
}

}  // namespace kavro::fs
