/*
 * Wraps a few file system calls so that failures come back as values, not exceptions.
 */
#include "pack/detail/pack_git_files.hpp"

#include <sys/stat.h>

#include "fs/fs_error.hpp"

namespace kavro::pack::detail {

std::string errno_text(int number) { return fs::Error::from_errno(number).text(); }

std::expected<void, std::string> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  // Returns false for an existing directory as well, so success is judged by the error code.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  return {};
}

bool exists_following(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a denied search of a parent directory.
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace kavro::pack::detail
