#pragma once
// The two official module repositories (root modules and core modules):
// their URLs recognised in the forms people write them, one canonical form
// each, and their kind. The base addresses are settings, so a test or a
// mirror can stand in for the public repositories.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::module_git {

// Settings naming the base URLs (network URLs without ".git").
inline constexpr std::string_view kOfficialRootRepositorySetting = "KAVRO_OFFICIAL_ROOT_MODULE_REPOSITORY";
inline constexpr std::string_view kOfficialCoreRepositorySetting = "KAVRO_OFFICIAL_CORE_MODULE_REPOSITORY";
inline constexpr std::string_view kDefaultOfficialRootRepository =
    "https://github.com/tolvarn-systems/kavro-root-module";
inline constexpr std::string_view kDefaultOfficialCoreRepository =
    "https://github.com/tolvarn-systems/kavro-core-module";

// The base URLs in force (setting, else the default).
[[nodiscard]] std::string official_root_repository_base();
[[nodiscard]] std::string official_core_repository_base();

// Trims white space, removes every trailing "/", then every trailing ".git";
// when the rest equals a base URL byte for byte, that base with ".git".
[[nodiscard]] std::optional<std::string> official_repository_url(std::string_view url);

// "root", "core" or nothing.
[[nodiscard]] std::optional<std::string_view> official_module_kind(std::string_view url);

// The comparison form of a repository URL: the canonical form of an official
// repository, else the URL trimmed and without trailing "/" and ".git".
[[nodiscard]] std::string repository_identity(std::string_view url);
[[nodiscard]] bool same_repository(std::string_view a, std::string_view b);

}  // namespace kavro::module_git
