#pragma once
// The placement tool's check of a module's configuration before a tree
// refresh: the root's layout is settled first (unless a configuration file
// is a link), then the configuration, lifetime and declaration files that
// exist are read and validated.

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::module_root {

// Success, or the text shown after "module configuration: ": a layout
// failure's text, the configuration or lifetime reader's text, or
// "system/declaration.json is not a JSON object". A configuration file that
// passes loses its group and other permission bits.
[[nodiscard]] std::expected<void, std::string> check_module_configuration(const std::filesystem::path& module_root);

}  // namespace kavro::module_root
