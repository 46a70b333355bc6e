#pragma once
// Which repository each stored credential was configured for. The git
// settings live in the module configuration, which file tools can write, so
// a URL there alone never decides where a token goes: configure, saving a
// connection and the set-up of a placed module record each connection with
// the URL its settings pair it with, in the git home (credential-bindings.json,
// out of the file tools' reach), and a network action hands a token over
// only for a pair recorded so.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

inline constexpr std::string_view kRepositoryNotConfigured =
    "The repository in Settings \u2192 Git is not the one this connection was configured for. As this module's "
    "administrator, configure the repository again in Settings \u2192 Git, then retry.";

// Records every pair of the (normalised) settings whose connection can
// carry a stored token ("connection:" and "secret:" choices); with `only`,
// just the pairs of that connection. The caller holds the operation lock.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> record_credential_bindings(
    const std::filesystem::path& root, const GitSettings& settings,
    const std::optional<std::string_view>& only = std::nullopt);

// Whether the pair was recorded; false when the file is missing or unreadable.
[[nodiscard]] bool credential_binding_recorded(const std::filesystem::path& root, std::string_view connection,
                                               std::string_view url);

// The side's settings with the connection book applied, after
// check_network_credential and, for a token of the module's own credential
// chosen by a "connection:" or "secret:" choice, the recorded pair
// (kRepositoryNotConfigured otherwise).
[[nodiscard]] std::expected<GitSettings, git_run::ModuleGitError> settings_for_network_credential(
    const std::filesystem::path& root, const GitSettings& settings, RemoteSide side, const GitCredential& credential);

}  // namespace kavro::module_git
