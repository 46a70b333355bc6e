#pragma once
// The history side of source publication: every commit and every distinct
// path version of a commit's history as view entries, the commit lists the
// guards compare, the guard that keeps a module's private history out of a
// destination, and the head commit of a repository.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "json/value.hpp"

namespace kavro::module_git {

// The most history entries of one inventory, and commits of one listing.
inline constexpr std::size_t kHistoryRegistryBound = 65536;

// "history_commit" entries in git's order, then one "history_path" entry per
// distinct (path, mode, type, object), by path then listing.
[[nodiscard]] std::expected<std::vector<json::Value>, git_run::ModuleGitError> history_inventory(
    const git_run::ModuleGitPaths& paths, std::string_view commit);

// The commits reachable from `commit`, in git's order.
[[nodiscard]] std::expected<std::vector<std::string>, git_run::ModuleGitError> list_history_commits(
    const git_run::ModuleGitPaths& paths, std::string_view commit);

// Refuses a destination whose history holds commits of the module's own
// history that the last publication did not bring there.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_private_history(
    const git_run::ModuleGitPaths& module_paths, const git_run::ModuleGitPaths& publication_paths,
    std::string_view destination_head, const std::optional<std::string>& published);

// HEAD's commit, trimmed; nothing on any failure.
[[nodiscard]] std::optional<std::string> read_head_commit(const git_run::ModuleGitPaths& paths);

}  // namespace kavro::module_git
