#pragma once
// Recording the module's source files as a commit of its working copy
// (concluding an open merge), and sending HEAD to the branch of the module's
// repository: a plain fast-forward or a new branch, never forced.

#include <expected>
#include <filesystem>
#include <string_view>

#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

// The message is trimmed and must be 1..4096 bytes without NUL (checked
// before the lock). "module_git: nothing to commit" when nothing is staged
// and no merge is open.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> commit_module_changes(
    const std::filesystem::path& root, std::string_view message, const git_run::GitIdentity& identity);

// Refused while a merge is open or module files are uncommitted, and for the
// built-in read-only connection; a diverged remote rejects it.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> push_repository(const std::filesystem::path& root,
                                                                                      const GitCredential& credential);

}  // namespace kavro::module_git
