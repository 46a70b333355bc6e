#pragma once
// Bringing the commits of the upstream (or of the module's own repository)
// into the working copy and from there into the module's files, never over
// uncommitted work and never with merge markers in live files. Also what
// commit shares with pull: staging the module's files into the directory
// checkout and finishing a merge.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

enum class PullSource { kUpstream, kRepository };

// Fetches and merges (or, on the first pull, commits the module's files and
// merges, or checks the branch out), then adopts the checkout into the
// module. Takes the operation lock itself.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> pull_upstream(
    const std::filesystem::path& root, const git_run::GitIdentity& identity, const GitCredential& credential,
    PullSource source);

// Makes the directory checkout hold the module's source files: stale files
// removed (not while merging), module files copied in, no link followed.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> stage_module_files(const std::filesystem::path& root,
                                                                              const git_run::ModuleGitPaths& paths,
                                                                              const GitSettings& settings);

// Refuses when staging shows a difference from HEAD (and unstages it).
[[nodiscard]] std::expected<void, git_run::ModuleGitError> refuse_staged_local_changes(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings);

// A merge of `remote_ref`; a stop on conflicts is a conflict-marked error
// naming the module paths.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> merge_fetched_branch(const git_run::ModuleGitPaths& paths,
                                                                                const git_run::GitIdentity& identity,
                                                                                const GitSettings& settings,
                                                                                const std::string& remote_ref);

// Adopts the checkout, then reports the status; conflicts left are a
// conflict-marked error.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> finish_merge(const std::filesystem::path& root,
                                                                                   const git_run::ModuleGitPaths& paths,
                                                                                   const GitSettings& settings);

// "add -A -- <directory or .>", then whether anything is staged.
[[nodiscard]] std::expected<bool, git_run::ModuleGitError> add_and_check_staged(const git_run::ModuleGitPaths& paths,
                                                                                const GitSettings& settings);

}  // namespace kavro::module_git
