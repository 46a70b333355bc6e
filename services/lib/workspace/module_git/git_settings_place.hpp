#pragma once
// Where a module's git settings object is kept: the git section
// (`configure.git`) of the module configuration file, or the git home's
// settings.json while that file is unusable. Decides which place counts,
// moves an older settings.json into the git section and refuses two places
// that name different repositories.

#include <expected>
#include <filesystem>
#include <optional>

#include "json/value.hpp"
#include "module/module_config_error.hpp"

namespace kavro::module_git {

enum class SectionStore { kStored, kUnusable };

// The settings object of settings.json, absent when that is not a regular
// file. Refused "module git settings are not valid JSON" / "module git
// settings are not the stored Git configuration"; I/O when unreadable. A
// key given twice counts with its last occurrence.
[[nodiscard]] std::expected<std::optional<json::Value>, module::ModuleConfigError> read_settings_file(
    const std::filesystem::path& root);

// The settings object in force, or absent. Under a usable (or absent)
// configuration it takes the manifest lock and reconciles the identity
// first, then applies the decision between the two places with its changes;
// when the identity is refused with a message it decides without changing
// anything. Under an unusable configuration it reads settings.json alone.
[[nodiscard]] std::expected<std::optional<json::Value>, module::ModuleConfigError> read_git_settings_value(
    const std::filesystem::path& root);

// Writes `section` into the git section (and then removes settings.json);
// kUnusable when the configuration file cannot take it, which the caller
// answers by writing settings.json. "git configuration has an unrecognized
// key" for an object of the wrong shape.
[[nodiscard]] std::expected<SectionStore, module::ModuleConfigError> store_git_section(
    const std::filesystem::path& root, const json::Value& section);

// Sets config.configure.git to `section` (config made an object first).
void put_git_section(json::Value& config, json::Value section);

// A copy of `value` when it is an object whose trimmed `repository` string
// is not blank.
[[nodiscard]] std::optional<json::Value> settings_with_repository(const json::Value& value);

}  // namespace kavro::module_git
