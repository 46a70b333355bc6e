#include "repo/leftover_temp.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kavro::repo {
namespace {

// Whether the entry `name` of `dir` is the open file whose status is `file`.
std::expected<bool, fs::Error> names_file(const fs::DirFd& dir, std::string_view name, const struct stat& file) {
  auto named = fs::status_at(dir, name);
  if (!named) return std::unexpected(named.error());
  return named->has_value() && (*named)->st_dev == file.st_dev && (*named)->st_ino == file.st_ino;
}

}  // namespace

std::expected<bool, fs::Error> claim_new_temp(const fs::DirFd& dir, std::string_view name, const fs::FileFd& file) {
  auto locked = fs::try_lock_exclusive(file);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return false;  // a sweep holds it now, and removes it
  auto mine = fs::status(file);
  if (!mine) return std::unexpected(mine.error());
  return names_file(dir, name, *mine);
}

std::expected<TempFileState, fs::Error> sweep_leftover_temp(const fs::DirFd& dir, std::string_view name) {
  auto file = fs::open_for_read_at(dir, name);
  if (!file) {
    if (file.error().os_error == ENOENT) return TempFileState::kSwept;
    if (file.error().os_error == ELOOP) return TempFileState::kNotOurs;
    return std::unexpected(file.error());
  }
  auto opened = fs::status(*file);
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) return TempFileState::kNotOurs;
  auto locked = fs::try_lock_exclusive(*file);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return TempFileState::kInProgress;
  // Removed by name while the lock is held, and only if the name still
  // holds the file whose lock this is.
  auto named = names_file(dir, name, *opened);
  if (!named) return std::unexpected(named.error());
  if (!*named) return TempFileState::kSwept;
  auto removed = fs::remove_file_at(dir, name);
  if (!removed && removed.error().os_error != ENOENT) return std::unexpected(removed.error());
  return TempFileState::kSwept;
}

}  // namespace kavro::repo
