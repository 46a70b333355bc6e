#pragma once
// The lifetime file `.kavro-lifetime` of older module repositories, which
// recorded the module's identity before the configuration file did. It is
// only read and removed: identity moves from it into the configuration.

#include <expected>
#include <filesystem>
#include <optional>

#include "module/module_config_error.hpp"
#include "module/module_config_format.hpp"

namespace kavro::module {

// The identity the lifetime file names; nothing when there is no file.
// kRefused ".kavro-lifetime is not valid JSON", or ".kavro-lifetime does not
// name a module and incarnation" (non-empty strings `module` and
// `incarnation` of an object; other members are ignored); kIoFailure when it
// cannot be read (a link in its place included).
[[nodiscard]] std::expected<std::optional<RecordedIdentity>, ModuleConfigError> read_lifetime_identity(
    const std::filesystem::path& root);

// Deletes the lifetime file; one already gone is success.
[[nodiscard]] std::expected<void, fs::Error> remove_lifetime_file(const std::filesystem::path& root);

}  // namespace kavro::module
