#pragma once
// The git home `.kavro/module-git` of a module root: the paths every module
// git operation uses, the two advisory locks that serialise work on it, and
// the preparation of its private git directory and checkout.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/file_fd.hpp"
#include "git_run/module_git_error.hpp"

namespace kavro::git_run {

// The git home below a module root.
inline constexpr std::string_view kGitHomeRelative = ".kavro/module-git";

struct ModuleGitPaths {
  std::filesystem::path home;
  std::filesystem::path settings;   // home/settings.json
  std::filesystem::path git_dir;    // home/git
  std::filesystem::path work_tree;  // home/work
};

// Plain path joins; touches nothing.
[[nodiscard]] ModuleGitPaths module_git_paths(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path git_home_of(const std::filesystem::path& module_root);

// An exclusive whole-file lock on a file of the git home, held while the
// guard lives (closing the file releases it). Move-only.
class GitLockGuard {
 public:
  GitLockGuard(GitLockGuard&&) noexcept = default;
  GitLockGuard& operator=(GitLockGuard&&) noexcept = default;
  GitLockGuard(const GitLockGuard&) = delete;
  GitLockGuard& operator=(const GitLockGuard&) = delete;
  ~GitLockGuard() = default;

  // Releases the lock now.
  void release() { file_.close(); }

 private:
  explicit GitLockGuard(fs::FileFd file) : file_(std::move(file)) {}
  friend std::expected<GitLockGuard, ModuleGitError> take_git_lock(const std::filesystem::path&, std::string_view,
                                                                   std::string_view, std::string_view,
                                                                   std::optional<std::chrono::milliseconds>);
  fs::FileFd file_;
};

// The operation lock (home/publishing.lock), which guards everything of the
// working copy. Creates the home with its parents; waits for other holders in
// this or any other process, without a time limit unless `bound` sets one.
// Errors: "module_git: cannot create Git home: …", "… cannot open Git
// operation lock: …", "… cannot lock Git operations: …" (a bound that ran out
// included).
[[nodiscard]] std::expected<GitLockGuard, ModuleGitError> lock_git_operations(
    const std::filesystem::path& home, std::optional<std::chrono::milliseconds> bound = std::nullopt);

// The credential lock (credential.lock in the git home of `module_root`);
// always taken before the operation lock when both are held.
[[nodiscard]] std::expected<GitLockGuard, ModuleGitError> lock_git_credentials(
    const std::filesystem::path& module_root);

// Creates the git directory and checkout, initialises the repository on
// branch main with core.bare false when git_dir/HEAD is not a regular file,
// and writes the exclude file when it is missing (an existing one is never
// rewritten). Does nothing on a prepared home.
[[nodiscard]] std::expected<void, ModuleGitError> prepare_git_dir(const ModuleGitPaths& paths);

}  // namespace kavro::git_run
