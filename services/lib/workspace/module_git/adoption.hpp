#pragma once
// Makes a module's files equal to the directory checkout of its working copy
// (the work tree, or its settings directory): module files the checkout
// lacks are removed, differing ones replaced, identical ones left alone.
// Both trees are read whole before anything changes, on open directory
// handles, never through a link. Also configures a module from the status
// of an acquired source.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/dir_fd.hpp"
#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/source_paths.hpp"

namespace kavro::module_git {

enum class AdoptionSide { kCheckout, kModule };

// The open directory; nothing when it does not exist; "module_git: pull
// refused: selected source directory is not an ordinary directory; …" for a
// link or anything else.
[[nodiscard]] std::expected<std::optional<fs::DirFd>, git_run::ModuleGitError> open_tree_root(
    const std::filesystem::path& dir);

// The directory at relative `path` below `top`, created (0755) when asked.
[[nodiscard]] std::expected<fs::DirFd, git_run::ModuleGitError> open_relative_dir(const fs::DirFd& top,
                                                                                  std::string_view path, bool create);

// The sorted regular files of one side that adoption manages.
[[nodiscard]] std::expected<std::vector<std::string>, git_run::ModuleGitError> list_adoption_files(
    const fs::DirFd& top, const std::filesystem::path& root, const git_run::ModuleGitPaths& paths,
    const GitSettings& settings, const KnownPaths& known, AdoptionSide side);

// The caller holds the operation lock and has put the checkout in the state
// the module should take.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> adopt_checkout(const std::filesystem::path& root,
                                                                          const git_run::ModuleGitPaths& paths,
                                                                          const GitSettings& settings);

// Configures the module with the settings the acquisition's status names.
// "module_git: acquired source has no repository" without one.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> adopt_acquired_source(
    const std::filesystem::path& root, const ModuleGitStatus& acquired);

}  // namespace kavro::module_git
