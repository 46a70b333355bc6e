#pragma once
// The one gate every module git operation passes its settings through before
// using them or reaching the network: official URLs put into their
// canonical form, connection choices checked, fields trimmed and defaulted,
// and every URL, branch and directory checked. Messages name the field,
// never the URL, so a token pasted into a URL field is not echoed back.

#include <expected>
#include <string_view>

#include "git_run/module_git_error.hpp"
#include "git_run/token_url.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

// A network git URL (http(s) with a host and no credentials, ssh://, or
// git@host:path). `label` names the field in the messages.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_git_url(std::string_view label, std::string_view url);

// A branch git itself accepts (`git check-ref-format --branch`) as exactly
// this name, at most 128 bytes.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_branch_name(std::string_view name);

// A relative "/"-separated directory without empty, ".", ".." segments,
// backslashes or NUL.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_source_directory(std::string_view directory);

// The normalised settings, or the first failure met.
[[nodiscard]] std::expected<GitSettings, git_run::ModuleGitError> normalize_git_settings(GitSettings settings);

}  // namespace kavro::module_git
