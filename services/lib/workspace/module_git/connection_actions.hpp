#pragma once
// Changes to a module's connection book: saving and removing connections and
// switching the built-in connection on and off. Each change runs under the
// operation lock, which is released before the status is read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git_run/module_git_error.hpp"
#include "module_git/module_git_status.hpp"

namespace kavro::module_git {

// Lists `id` (taking it out of the removed ids) with the trimmed `name` and
// the credential reference: the one given ("secret:" and 1..128 ASCII
// letters, digits or underscores), else what the book resolves the id to.
// Checks before the lock: "module_git: connection_id must be tolvarn,
// connection:<name>, or secret:<name>", "Enter a valid connection name.";
// under it: "Choose a named secret for this connection." and the book's
// messages.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> save_connection(
    const std::filesystem::path& root, std::string_view id, std::string_view name,
    const std::optional<std::string>& credential);

// Takes `id` out of the entries (when there) and records it as removed.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> remove_connection(
    const std::filesystem::path& root, std::string_view id);

// Disabled: remove_connection of the built-in id. Enabled: clears it from the
// removed ids and lists the built-in connection when no entry of that id is
// there (an existing entry stays as it is).
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> set_builtin_connection(
    const std::filesystem::path& root, bool enabled);

}  // namespace kavro::module_git
