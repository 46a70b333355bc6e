#pragma once
// The opening every locked module git operation shares: the paths of the
// module's git home, its operation lock (held while the record lives) and
// the saved settings, if any.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git::detail {

struct LockedSettings {
  git_run::GitLockGuard lock;
  git_run::ModuleGitPaths paths;
  std::optional<GitSettings> saved;
};

// The lock's and the settings read's errors; `bound` limits the wait for
// the lock (see lock_git_operations).
[[nodiscard]] std::expected<LockedSettings, git_run::ModuleGitError> lock_and_read_settings(
    const std::filesystem::path& root, std::optional<std::chrono::milliseconds> bound = std::nullopt);

}  // namespace kavro::module_git::detail
