#pragma once
// The package-manager files of a Web App are fetched only from the npm
// registry over https: these checks refuse a dependency, override or lock
// entry that names any other source, a lock that is not one YAML mapping and
// a patch outside patches/, and a pnpm-workspace.yaml that sets anything
// but workspace globs, catalogs and build-script lists. Also the grammar of an npm package name with an
// optional range, the selection of the package-manager files and the
// collection of a patches folder from disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "module_web_app/web_app_files.hpp"
#include "pack/npm_package_spec.hpp"

namespace kavro::module_web_app {

inline constexpr std::size_t kMaxPatchFiles = 256;
inline constexpr std::uint64_t kMaxPatchBytes = 33554432;

// The host of the configured npm registry endpoint (lower case), empty when
// the setting is not an absolute URL with a host.
[[nodiscard]] std::string npm_registry_host();

[[nodiscard]] bool is_npm_registry_url(std::string_view text, std::string_view registry_host);
[[nodiscard]] bool is_foreign_package_source(std::string_view value, std::string_view registry_host);

// `label` is the dotted path of `value`; the first foreign string refuses.
[[nodiscard]] std::expected<void, std::string> check_override_values(const std::string& label,
                                                                     const nlohmann::json& value,
                                                                     std::string_view registry_host);
[[nodiscard]] std::expected<void, std::string> check_lock_strings(const std::string& label, const nlohmann::json& value,
                                                                  std::string_view registry_host);

// package.json and pnpm-workspace.yaml (when present) and pnpm-lock.yaml
// (required) of `files`.
[[nodiscard]] std::expected<void, std::string> check_package_files(const WebAppFiles& files,
                                                                   std::string_view registry_host);
[[nodiscard]] std::expected<void, std::string> check_package_files(const WebAppFiles& files);

// The package spec check lives below the packs (pack/npm_package_spec.hpp).
using pack::is_valid_npm_package_spec;

// Copies of package.json, pnpm-lock.yaml, pnpm-workspace.yaml and patches/….
[[nodiscard]] WebAppFiles select_package_files(const WebAppFiles& files);

// Every file below `dir` into `files` under its path relative to `base`;
// the counts run over the whole walk (start both at 0). Blocking reads.
[[nodiscard]] std::expected<void, std::string> collect_patch_files(const std::filesystem::path& base,
                                                                   const std::filesystem::path& dir, WebAppFiles& files,
                                                                   std::size_t& file_count, std::uint64_t& byte_count);

}  // namespace kavro::module_web_app
