#pragma once
// Which pnpm seeds the Web App toolchain: exactly pnpm 10.34.6 run by node
// from its JavaScript entry, named by KAVRO_PNPM, or taken from PATH, the
// checkout's pinned one, or else the Corepack shim that ships with node. Also the bounded reads and the budgeted
// package copy the toolchain preparation shares.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error/context_error.hpp"

namespace kavro::web_app_toolchain {

inline constexpr std::string_view kPinnedPnpmVersion = "10.34.6";
// What an accepted pnpm package may hold in regular files, all told.
inline constexpr std::uint64_t kPnpmPackageBudget = 268435456;

struct SelectedPnpm {
  std::filesystem::path package_dir;
  std::string_view sandbox_entry;
  std::string_view store_name;
};

// The canonical path of the first executable regular file `name` on PATH (an
// empty entry is the working directory); "{} is required to prepare the
// isolated Web App toolchain" when there is none.
[[nodiscard]] std::expected<std::filesystem::path, error::ContextError> find_on_path(std::string_view name);

// Proves a candidate by its first line and its package's metadata.
[[nodiscard]] std::expected<SelectedPnpm, error::ContextError> inspect_pnpm_candidate(
    const std::filesystem::path& candidate);

// "lib/node_modules/corepack/dist/pnpm.js" two levels above `node`, as
// joined: the path the selection names when the shim is missing.
[[nodiscard]] std::filesystem::path node_corepack_shim_path(const std::filesystem::path& node);
// That path, canonical, when it is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> node_corepack_shim(const std::filesystem::path& node);

// The setting that names the pnpm to seed the toolchain from.
inline constexpr std::string_view kPnpmSetting = "KAVRO_PNPM";

// Where the selection looks besides PATH and node's Corepack.
struct PnpmSearch {
  // KAVRO_PNPM: when set, the only candidate.
  std::optional<std::filesystem::path> setting;
  // The running program: the pinned pnpm scripts/setup.sh installs is looked
  // for in the checkout it was built in.
  std::filesystem::path program;
};

// KAVRO_PNPM and this program's own path.
[[nodiscard]] PnpmSearch pnpm_search_of_this_process();

// `tools/web-app-toolchain/node_modules/pnpm/bin/pnpm.cjs` in the nearest
// folder above `program` that has one, canonical.
[[nodiscard]] std::optional<std::filesystem::path> pinned_pnpm_beside(const std::filesystem::path& program);

// The candidate file the toolchain is seeded from: KAVRO_PNPM when set (and
// nothing else), else PATH's pnpm when it passes, else the pinned pnpm of
// the program's checkout, else node's Corepack shim (each fallback with one
// note on standard error). A failure says to set KAVRO_PNPM.
[[nodiscard]] std::expected<std::filesystem::path, error::ContextError> select_pnpm_candidate(
    const std::filesystem::path& node, const PnpmSearch& search);
[[nodiscard]] std::expected<std::filesystem::path, error::ContextError> select_pnpm_candidate(
    const std::filesystem::path& node);

// The whole file, or "{} exceeds limit" past `limit` bytes.
[[nodiscard]] std::expected<std::string, error::ContextError> read_limited_file(const std::filesystem::path& path,
                                                                                std::uint64_t limit);

// Copies directories and regular files only, taking each file's size from
// `budget`; a link or special file anywhere refuses the whole package.
[[nodiscard]] std::expected<void, error::ContextError> copy_pnpm_package(const std::filesystem::path& source,
                                                                         const std::filesystem::path& target,
                                                                         std::uint64_t& budget);

// The OS error's text, as the operator reads it.
[[nodiscard]] error::ContextError os_error(int number);
[[nodiscard]] error::ContextError os_error(const std::error_code& code);

// The message followed by each cause, each after ": ".
[[nodiscard]] std::string full_error_text(const error::ContextError& error);

}  // namespace kavro::web_app_toolchain
