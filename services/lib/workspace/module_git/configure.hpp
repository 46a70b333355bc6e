#pragma once
// Sets or changes where a module's working copy comes from and goes to:
// merges the request with the saved settings, normalises and saves them,
// makes sure of the private git directory and points the remotes. Never
// reaches the network.

#include <expected>
#include <filesystem>

#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/module_git_status.hpp"

namespace kavro::module_git {

// The request has the fields of the settings: a blank `repository` keeps the
// saved one and changes only the other fields; a blank `branch` means "main"
// (or the saved branch when the repository is blank); an absent `upstream`
// keeps the saved one and a blank one removes it; `connections` entries are
// added to the saved map.
using ConfigureRequest = GitSettings;

// Takes the operation lock itself. "module_git: configure a repository before
// changing its connection" when the request names no repository and nothing
// is saved; "module_git: choose a network repository to replace the saved
// source" when the saved repository no longer passes and none is given; the
// gate's, the settings', the git directory's and the status's errors.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> configure(const std::filesystem::path& root,
                                                                                ConfigureRequest request);

}  // namespace kavro::module_git
