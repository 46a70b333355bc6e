/*
 * Walks a path from the origin start_walk opened, holding one directory at a time and creating a
 * component only after opening it gave ENOENT.
 */
#include "fs/directory_chain.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "fs/detail/path_walk.hpp"

namespace kavro::fs {

std::expected<DirFd, PathOpenError> open_or_create_path_nofollow(const std::filesystem::path& path, mode_t mode) {
  using Stage = PathOpenError::Stage;
  auto walk = detail::start_walk(path.native());
  if (!walk) return std::unexpected(std::move(walk.error()));
  DirFd current = std::move(walk->origin);
  for (std::string_view component : walk->components) {
    auto next = open_directory_at(current, component);
    if (!next && next.error().os_error == ENOENT) {
      auto made = create_directory_at(current, component, mode);
      // EEXIST means another process made the entry in between; the reopen below decides whether
      // it is a usable directory.
      if (!made && made.error().os_error != EEXIST) {
        return std::unexpected(PathOpenError{Stage::kComponent, made.error()});
      }
      // Only a directory made here needs its parent synced, and that happens before descending
      // into it.
      if (made) {
        if (auto synced = sync_directory(current); !synced) {
          return std::unexpected(PathOpenError{Stage::kComponent, synced.error()});
        }
      }
      next = open_directory_at(current, component);
    }
    if (!next) return std::unexpected(PathOpenError{Stage::kComponent, next.error()});
    current = std::move(*next);
  }
  return current;
}

}  // namespace kavro::fs
