#pragma once
// The three stages of source publication that the module_git tool drives:
// inspect what would be published, prepare a candidate commit on top of the
// destination branch and record it, and publish exactly that reviewed
// candidate as a fast-forward. Each takes the module's operation lock for
// its whole run and answers the module's status with a publication view.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "limit_settings/git_limits.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

// Without a candidate: the module's current source ("ordinary"); with one:
// the prepared candidate of that commit ("source"). Only reads.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> inspect_publication(
    const std::filesystem::path& root, const std::optional<std::string>& candidate, std::uint64_t offset,
    std::uint64_t limit, const limit_settings::GitLimits& limits);

// Builds a candidate commit from the module's source and records it in
// prepared.json with its review binding. Nothing reaches the destination.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> prepare_source(
    const std::filesystem::path& root, const std::vector<std::string>& exclusions, std::string_view message,
    const git_run::GitIdentity& identity, const GitCredential& credential, const limit_settings::GitLimits& limits);

// Pushes the prepared candidate without force when `commit` and `review`
// are the recorded ones and neither the settings, the head commit nor the
// source changed since; records it in published.json.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> push_source(
    const std::filesystem::path& root, std::string_view commit, std::string_view review,
    const GitCredential& credential, const limit_settings::GitLimits& limits);

// Trailing "/" removed, checked (exact relative paths: no globs, control
// characters, empty, "." or ".." segments, backslashes), sorted, unique.
// "…: too many exclusions" past 65536 entries.
[[nodiscard]] std::expected<std::vector<std::string>, git_run::ModuleGitError> normalize_exclusions(
    const std::vector<std::string>& exclusions);

// Same repository, branch and directory.
[[nodiscard]] bool same_destination(const GitSettings& a, const GitSettings& b);

}  // namespace kavro::module_git
