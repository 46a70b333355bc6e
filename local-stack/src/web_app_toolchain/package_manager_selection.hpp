#pragma once
// Which pnpm seeds the Web App toolchain: exactly pnpm 10.34.6 run by node
// from its JavaScript entry, taken from PATH or else from the Corepack shim
// that ships with node. Also the bounded reads and the budgeted package copy
// the toolchain preparation shares.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error/context_error.hpp"

namespace kavro::place {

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

// The candidate file the toolchain is seeded from: PATH's pnpm when it
// passes, else node's Corepack shim (with one note on standard error).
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

}  // namespace kavro::place
