#pragma once
// Turning a module source (an official or named repository, or a local copy
// of a source) into a new module directory whose files are the source's and
// whose working copy already stands on the commit they came from. Works in a
// private acquire workspace and the fresh destination; takes no module lock.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

// Fills `destination` (missing or empty) from `source` (a git URL, a
// "file://" URL or a local directory) with the settings' repository, branch
// and directory steering, saves the checked settings and returns the status
// whose current commit is the retained commit. The source's `.kavro`, git
// directories and private paths are never copied; the git home is made new.
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> acquire_source(
    const std::filesystem::path& destination, std::string_view source, GitSettings settings,
    const GitCredential& credential, const std::optional<std::string>& directory);

// Accepts a complete module source: an accepted layout, README.md,
// system/tools/apply_schema.md, a database schema and the web app source.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> check_complete_module_source(
    const std::filesystem::path& dir);

struct OfficialSourceLocation {
  std::filesystem::path repository_root;
  std::optional<std::string> directory;
};

// A complete local copy of the official source of `kind` ("root", "core").
[[nodiscard]] std::optional<OfficialSourceLocation> find_official_module_source(
    const std::filesystem::path& source_repository, const std::optional<std::string>& kind,
    const std::optional<std::string>& preferred_directory);

// The source files below `root` (no excluded paths, links or module
// configuration), path to bytes.
[[nodiscard]] std::expected<std::map<std::string, std::string>, git_run::ModuleGitError> read_source_tree(
    const std::filesystem::path& root);

struct SourceAcquireRequest {
  std::string repository;
  std::string commit;
  std::string directory;
};
[[nodiscard]] SourceAcquireRequest source_acquire_request(const GitSettings& settings, std::string_view commit);

}  // namespace kavro::module_git
