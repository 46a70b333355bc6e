#pragma once
// Module git for callers outside the working copy: the set-up of a newly
// placed child module, which connection a module's settings give a
// repository URL, and which URL and connection a network action will use.
// Each runs whole under the module's operation lock.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git_run/module_git_error.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

// Without settings: repository and upstream `url`, branch main, saved, with
// the git directory prepared and both remotes pointed. With an upstream (or
// an upstream connection) already: the status only. Otherwise the saved
// repository (or `url`) becomes the upstream. Runs git and waits for the
// operation lock (at most `lock_bound` when set): call it on a blocking
// thread.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> configure_placed_module_git(
    const std::filesystem::path& root, std::string_view url,
    std::optional<std::chrono::milliseconds> lock_bound = std::nullopt);

// The map's choice for exactly `url`, else "tolvarn" for an official
// repository, else "anonymous". Writes nothing.
[[nodiscard]] std::expected<std::string, git_run::ModuleGitError> repository_connection_choice(
    const std::filesystem::path& root, std::string_view url);

struct RemoteAndConnection {
  std::string url;
  std::string connection;
};

// "Configure the repository in Settings → Git first." without settings or
// without the side's URL.
[[nodiscard]] std::expected<RemoteAndConnection, git_run::ModuleGitError> remote_and_connection(
    const std::filesystem::path& root, RemoteSide side);

}  // namespace kavro::module_git
