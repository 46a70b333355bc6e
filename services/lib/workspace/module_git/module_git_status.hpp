#pragma once
// What every module git action reports: the settings in force, the
// connections, the pending and conflicted paths, the commit at HEAD, how far
// HEAD is ahead of or behind origin's copy of the branch, and whether a
// merge is stuck. Also the helpers that keep the `origin` and `upstream`
// remotes in line with the settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "json/value.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

struct ModuleGitStatus {
  // Filled only by the source publication actions.
  std::optional<json::Value> publication;
  std::vector<GitConnection> credential_connections;
  std::vector<std::string> removed_connections;
  std::vector<std::string> pending;
  std::vector<std::string> conflicts;
  std::optional<std::string> upstream_branch;
  std::optional<std::string> upstream_connection;
  std::optional<std::string> repository_connection;
  std::optional<std::string> repository;
  std::optional<std::string> branch;
  std::optional<std::string> directory;
  std::optional<std::string> upstream;
  std::optional<std::string> current_commit;
  std::map<std::string, std::string> connections;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool configured = false;
  bool merge_in_progress = false;
};

// The status as the tool shows it: {"publication": …} alone when a view is
// there, else the fields in their fixed order (compact JSON).
[[nodiscard]] std::string module_git_status_json(const ModuleGitStatus& status);

// Takes the operation lock; without settings reports the unconfigured
// status (no git runs, only the home and its lock appear); with settings
// normalises them, prepares the git directory, scans and assembles.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> module_git_status(
    const std::filesystem::path& root);

// Scan, then assemble; the caller holds the lock.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> status_after_change(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings);

// The configured status with `pending`; failures of the commit, conflict
// and ahead/behind queries give absent and zero values, never an error.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> assemble_status(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings,
    std::vector<std::string> pending);

// Unmerged module paths in git's order; empty on any failure.
[[nodiscard]] std::vector<std::string> conflicted_paths(const git_run::ModuleGitPaths& paths,
                                                        const GitSettings& settings);

// Points remote `name` at `url`, adding it when missing.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> set_remote(const git_run::ModuleGitPaths& paths,
                                                                      const git_run::GitIdentity& identity,
                                                                      std::string_view name, std::string_view url);

// origin = repository; upstream = the upstream, or removed when none.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> sync_remotes(const git_run::ModuleGitPaths& paths,
                                                                        const GitSettings& settings);

// HEAD and `name` name the same tree; false on any failure.
[[nodiscard]] bool same_tree_as_head(const git_run::ModuleGitPaths& paths, const git_run::GitIdentity& identity,
                                     std::string_view name);

}  // namespace kavro::module_git
