#pragma once
// Credentials of every git command that talks to a remote: which credential
// a side uses, whether the one the caller resolved still fits the settings,
// how the token reaches git (only through a generated askpass helper that
// reads it from the child's environment, never argv, URLs or files) and how
// failures are reported (the token redacted, authentication failures turned
// into fixed messages for the module's administrator).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "proc/command.hpp"

namespace kavro::module_git {

struct CredentialBinding {
  std::string url;
  std::string connection;
};

struct GitCredential {
  std::optional<std::string> token;
  // The URL and resolved connection the caller resolved the token for.
  std::optional<CredentialBinding> binding;
};

enum class RemoteSide { kUpstream, kRepository, kRepositoryWrite };

inline constexpr std::string_view kOfficialTokenSetting = "KAVRO_OFFICIAL_GITHUB_TOKEN";

inline constexpr std::string_view kAuthenticationRequired =
    "GitHub authentication is required. As this module's administrator, add a repository token in Settings \u2192 "
    "Git, then retry. Do not put the token in the repository URL.";
inline constexpr std::string_view kTokenRejected =
    "GitHub rejected this module's repository token for that repository. Check the token can access the repo in "
    "Settings \u2192 Git, then retry. Do not put the token in the repository URL.";
inline constexpr std::string_view kOfficialRejected =
    "The host official Git credential was rejected for this Tolvarn Systems repository. Adding a module token in "
    "Settings \u2192 Git does not repair this. Official Tolvarn access remains read-only.";
inline constexpr std::string_view kOfficialUnavailable =
    "The host official Git credential is not available for this Tolvarn Systems connection. Official GitHub reads "
    "use that host credential. Adding a module token in Settings \u2192 Git does not repair this.";

// The side's URL (the upstream, or the repository) and its connection name:
// the side's connection field, else the map's entry, "tolvarn" for an
// official repository, "anonymous".
[[nodiscard]] std::string side_url(const GitSettings& settings, RemoteSide side);
[[nodiscard]] std::string side_connection_name(const GitSettings& settings, RemoteSide side);

// A copy whose side connection (and map entry for the side's URL) holds the
// credential reference the connection book resolves it to.
[[nodiscard]] std::expected<GitSettings, git_run::ModuleGitError> settings_with_resolved_connection(
    const std::filesystem::path& root, const GitSettings& settings, RemoteSide side);

// Refuses a credential bound to another URL or connection, "tolvarn" for a
// write or a repository that is not official, a "secret:" connection without
// a resolved token, and a token bound for a URL that would carry it in the
// clear (plain http beyond loopback).
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_network_credential(const GitSettings& settings,
                                                                                    RemoteSide side,
                                                                                    const GitCredential& credential);

// The host official credential (never bound); no token when the setting is
// unset, not UTF-8 or blank.
[[nodiscard]] GitCredential official_github_token_from_env();

// The module credential, except for a read side whose connection is
// "tolvarn" on an official repository: the host official credential.
[[nodiscard]] const GitCredential& choose_network_credential(const GitSettings& settings, RemoteSide side,
                                                             const GitCredential& module_credential,
                                                             const GitCredential& official);

// Writes the askpass helper (no secret in it; mode 0700) into `home`.
[[nodiscard]] std::expected<std::filesystem::path, git_run::ModuleGitError> write_askpass_helper(
    const std::filesystem::path& home);

// Network configuration on top of the runner's environment: no credential
// helpers, no redirects, no traces; the askpass variables only with a helper
// and a token.
void apply_network_git_env(proc::Command& command, const GitCredential& credential,
                           const std::optional<std::filesystem::path>& helper);

// Runs a network git command; output decoded lossily. Failures are the fixed
// credential messages or git_failed_error with the redacted, trimmed output.
[[nodiscard]] std::expected<std::string, git_run::ModuleGitError> run_network_git(const git_run::ModuleGitPaths& paths,
                                                                                  const git_run::GitIdentity& identity,
                                                                                  const GitCredential& credential,
                                                                                  std::vector<std::string> args);

// Every occurrence of the token (as given and trimmed) replaced by
// "[redacted]".
[[nodiscard]] std::string redact_token(std::string text, const GitCredential& credential);

// A failed network git command by its output: kAuthenticationRequired
// (kCredentialRequired) without a token or kTokenRejected
// (kCredentialRejected) with one when the output names an authentication
// failure, else kFailed with the redacted, trimmed output.
[[nodiscard]] git_run::ModuleGitError classify_network_git_failure(std::string_view stderr_text,
                                                                   const GitCredential& credential);

// A credential failure met with the host official credential, in its words
// (kOfficialUnavailable, kOfficialRejected) and of the same kind; any other
// error unchanged.
[[nodiscard]] git_run::ModuleGitError official_credential_error(bool official_used, git_run::ModuleGitError error);

struct GithubAppUser {
  std::string kind;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::uint64_t generation = 0;
  std::string account_login;
};

// The record, or the reader's description of why the text is not one.
[[nodiscard]] std::expected<GithubAppUser, std::string> parse_github_app_user(std::string_view text);
// The token a stored credential text yields: a record's access token, else
// the whole text unchanged.
[[nodiscard]] std::string stored_credential_token(std::string_view stored);

}  // namespace kavro::module_git
