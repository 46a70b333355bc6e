#pragma once
// The one build of a new module's Web App, made from the selected source
// before the module is installed (module creation and child placement call
// it): toolchain, package files, offline store, sandboxed build. The caller
// installs the returned dist/ files itself; every failure is one text that
// says what was not installed.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module_web_app/web_app_files.hpp"

namespace kavro::module_web_app {

inline constexpr std::uint64_t kCreatedBuildMaxFiles = 4096;
inline constexpr std::uint64_t kCreatedBuildMaxBytes = 67108864;

using BuiltFiles = std::vector<std::pair<std::string, std::string>>;

// package.json, pnpm-lock.yaml, pnpm-workspace.yaml (each when present) and
// every file below patches/ of the Web App folder. Blocking reads.
[[nodiscard]] std::expected<WebAppFiles, std::string> read_source_package_files(const std::filesystem::path& web_app);

// The built files, each path under "dist/", in path order.
[[nodiscard]] boost::asio::awaitable<std::expected<BuiltFiles, std::string>> prepare_created_module_web_app(
    std::filesystem::path web_app);

// Each output path under "dist/" (kept when it already starts so). Two paths
// that become one ("x" and "dist/x") are refused: one file would silently
// replace the other.
[[nodiscard]] std::expected<BuiltFiles, std::string> place_under_dist(const WebAppFiles& output);

// A fresh version-4 UUID, 36 characters, hyphenated, lower-case.
[[nodiscard]] std::string new_generation_name();

}  // namespace kavro::module_web_app
