/*
 * Takes the operation lock first and reads the settings under it, because that read may itself
 * move the stored settings.
 */
#include "module_git/detail/locked_settings.hpp"

namespace kavro::module_git::detail {

std::expected<LockedSettings, git_run::ModuleGitError> lock_and_read_settings(
    const std::filesystem::path& root, std::optional<std::chrono::milliseconds> bound) {
  auto paths = git_run::module_git_paths(git_run::git_home_of(root));
  auto lock = git_run::lock_git_operations(paths.home, bound);
  if (!lock) return std::unexpected(lock.error());
  auto saved = read_git_settings(paths.home);
  if (!saved) return std::unexpected(saved.error());
  // Moving the guard into the record hands the lock to the caller; on the error returns above it
  // ends here.
  return LockedSettings{std::move(*lock), std::move(paths), std::move(*saved)};
}

}  // namespace kavro::module_git::detail
