#pragma once
// The path rules every part of the working copy applies alike: which module
// paths can never be source, which a working-tree listing never shows, the
// module configuration file, and the mapping between module paths and
// repository paths when the module lives in a directory of its repository.
// Paths are "/"-separated, relative to the module root, compared by bytes.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

// Ignore matches: asked path -> the text of the pattern that matched it.
using IgnoreMatches = std::map<std::string, std::string, std::less<>>;
using KnownPaths = std::set<std::string, std::less<>>;

// A ".git", ".env" or ".env.*" segment anywhere; "modules", "system/modules"
// or ".kavro/module-git" and below.
[[nodiscard]] bool is_private_source_path(std::string_view path);
// Private paths, a ".kavro", ".kavro-placement" or "surrealdb-data-rocksdb"
// segment anywhere, and "database/snapshots", "system/database/snapshots"
// and below.
[[nodiscard]] bool is_unlisted_worktree_path(std::string_view path);

// Some member begins with "<directory>/" (one lower-bound search).
[[nodiscard]] bool has_known_path_under(const KnownPaths& known, std::string_view directory);
// `key` matched a pattern that is not a negation and has no "*", "?" or "[".
[[nodiscard]] bool is_literal_ignore_match(const IgnoreMatches& matches, std::string_view key);

// `relative` is "module.config.json" or "system/module.config.json" and that
// file holds a module configuration object, or exists and cannot be read.
[[nodiscard]] bool is_present_module_config(const std::filesystem::path& root, std::string_view relative);

// The module path of a repository path; nothing for the empty path and for
// paths outside the published directory.
[[nodiscard]] std::optional<std::string> strip_published_directory(const GitSettings& settings,
                                                                   std::string_view repository_path);
[[nodiscard]] std::string add_published_directory(const GitSettings& settings, std::string_view module_path);

// The module paths HEAD tracks (empty without a commit). Names that are not
// UTF-8 come with U+FFFD in place of the bad bytes.
[[nodiscard]] std::expected<KnownPaths, git_run::ModuleGitError> tracked_module_paths(
    const git_run::ModuleGitPaths& paths, const GitSettings& settings);

}  // namespace kavro::module_git
