#pragma once
// The module configuration file on disk: `system/module.config.json`, or
// `module.config.json` at the module root in older repositories. Readers take
// no lock (files are replaced by rename, so a reader sees a whole file);
// writers of the identity hold the manifest lock (manifest_lock.hpp). No
// link is followed anywhere: a link where a configuration file belongs is an
// I/O failure.

#include <expected>
#include <filesystem>

#include "json/value.hpp"
#include "module/module_config_error.hpp"

namespace kavro::module {

enum class ModuleConfigStatus {
  kMissing,  // no configuration file
  kValid,
  kInvalid,  // present, but not JSON or not of the configuration's shape
};

// "both exist and differ", exactly as people see it.
inline constexpr std::string_view kConfigCopiesDiffer =
    "system/module.config.json and module.config.json both exist and differ; "
    "neither was changed";

// The file in use: `system/module.config.json` unless nothing is there and
// `module.config.json` is. Touches nothing; cannot fail.
[[nodiscard]] std::filesystem::path module_config_path(const std::filesystem::path& root);

// The state of the file in use. kRefused kConfigCopiesDiffer when both files
// exist with different bytes; kIoFailure when one cannot be read.
[[nodiscard]] std::expected<ModuleConfigStatus, ModuleConfigError> locate_module_config(
    const std::filesystem::path& root);

// The configuration object; an empty object when there is no file.
// kInvalidConfig for a file that is not JSON of the shape; kIoFailure when
// it cannot be read. Does not compare the two places (locate does).
[[nodiscard]] std::expected<json::Value, ModuleConfigError> read_module_config(const std::filesystem::path& root);

// Writes `config` in the written form to the file in use. When both files
// exist: different bytes are refused with kConfigCopiesDiffer and nothing
// changes; identical bytes remove the root-level copy first, so
// `system/module.config.json` is the one that remains. A file that already
// holds the exact bytes is not touched (its modification time stays).
// Otherwise the parent directory is created when missing and the file is
// replaced atomically (".module-config-" temporary sibling, fsync, rename).
// kIoFailure on any file-system failure; the old file then stays in place.
[[nodiscard]] std::expected<void, ModuleConfigError> write_module_config(const std::filesystem::path& root,
                                                                         const json::Value& config);

}  // namespace kavro::module
