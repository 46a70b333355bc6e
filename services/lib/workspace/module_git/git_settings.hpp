#pragma once
// A module's git settings: where its working copy comes from and goes to.
// The record, its one JSON form, reading and saving (the place is chosen by
// git_settings_place.hpp) and the atomic writer of every git home file.
// Nothing here validates: every user passes the settings through
// normalize_git_settings first.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "json/value.hpp"

namespace kavro::module_git {

struct GitSettings {
  std::optional<std::string> upstream_branch;
  std::optional<std::string> upstream_connection;
  std::optional<std::string> repository_connection;
  // Repository URL, exactly as written, to its connection choice.
  std::map<std::string, std::string> connections;
  std::string repository;
  std::string branch = "main";
  std::optional<std::string> directory;
  std::optional<std::string> upstream;

  friend bool operator==(const GitSettings&, const GitSettings&) = default;
};

// The JSON object in declaration order: the first six members always (absent
// optional texts as null), `directory` and `upstream` only when present.
[[nodiscard]] json::Value git_settings_json(const GitSettings& settings);
// The same object as compact text (publication records embed it).
[[nodiscard]] std::string git_settings_compact(const GitSettings& settings);
// The layout of settings.json: two-space members, four-space connections,
// no line break after the closing brace.
[[nodiscard]] std::string git_settings_pretty(const GitSettings& settings);

// The record from a JSON object; nothing when it is not an object, has no
// string `repository`, or a member has the wrong type. Unknown keys are
// ignored, null optional texts read as absent.
[[nodiscard]] std::optional<GitSettings> git_settings_from_json(const json::Value& value);

// The module root of a git home: its grandparent, lexically.
// "module_git: module root is missing" when there is none.
[[nodiscard]] std::expected<std::filesystem::path, git_run::ModuleGitError> module_root_of_home(
    const std::filesystem::path& home);

// Absent when the module is not configured. Errors of the places come as
// their own text; a stored value that is no settings object is "module_git:
// settings are not valid JSON". May move an older settings.json into the
// module configuration. The caller holds the operation lock.
[[nodiscard]] std::expected<std::optional<GitSettings>, git_run::ModuleGitError> read_git_settings(
    const std::filesystem::path& home);

// Stores the whole record in the git section of the module configuration
// (creating system/module.config.json when the module has none), or in
// settings.json while the configuration is unusable. The caller holds the
// operation lock.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> save_git_settings(const git_run::ModuleGitPaths& paths,
                                                                             const GitSettings& settings);

// Replaces `path` with `bytes` through a ".module-git-" temporary sibling,
// fsync and one rename. The parent must exist. "module_git: cannot write
// settings: …" before the rename, "module_git: cannot publish settings: …"
// for the rename; the old file then stays whole.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> write_git_state_file(const std::filesystem::path& path,
                                                                                std::string_view bytes);

}  // namespace kavro::module_git
