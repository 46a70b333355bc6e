/*
 * Walks a path one component at a time from its origin, creating the directories that are missing,
 * and returns a descriptor for the last one. Each step works relative to the descriptor of its
 * parent, and the error's stage tells which part of the walk failed.
 */
#include "fs/directory_chain.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "fs/path_components.hpp"

namespace kavro::fs {

std::expected<DirFd, PathOpenError> open_or_create_path_nofollow(const std::filesystem::path& path, mode_t mode) {
  using Stage = PathOpenError::Stage;
  const std::string& text = path.native();
  // System calls stop at a zero byte, so the rest of such a path would be silently dropped.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(PathOpenError{Stage::kComponent, Error::from_errno(EINVAL)});
  }
  // Refused before the walk, so a path that climbs out creates nothing.
  auto components = path_components(text);
  if (!components) {
    return std::unexpected(PathOpenError{Stage::kParentTraversal, Error::custom("parent traversal")});
  }
  auto origin = open_directory(path_origin(text));
  if (!origin) return std::unexpected(PathOpenError{Stage::kOrigin, origin.error()});
  DirFd current = std::move(*origin);
  for (std::string_view component : *components) {
    auto next = open_directory_at(current, component);
    if (!next && next.error().os_error == ENOENT) {
      auto made = create_directory_at(current, component, mode);
      // EEXIST means someone else created it after the failed open; the open below then uses
      // theirs.
      if (!made && made.error().os_error != EEXIST) {
        return std::unexpected(PathOpenError{Stage::kComponent, made.error()});
      }
      if (made) {
        // The new entry lives in the parent, so the parent is synced before the walk descends.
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
