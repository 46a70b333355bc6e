#pragma once
// The trusted toolchain the root Web App is built with: node, pnpm 10.34.6
// and a package store filled, once per distinct set of inputs, from the
// lockfile the engine source committed. Each toolchain is published under its
// fingerprint in a private toolchain root, and config.json there names the
// latest one; a published toolchain is never changed or replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/context_error.hpp"
#include "module_web_app/toolchain.hpp"

namespace kavro::deployment {
struct SourceBinding;
}

namespace kavro::web_app_toolchain {

inline constexpr std::string_view kPinnedPackageManager = "pnpm@10.34.6";
inline constexpr std::string_view kWebAppSourceDir = "repo/modules/core/system/web-app";
inline constexpr std::uint64_t kCommittedInputLimit = 2097152;
inline constexpr std::uint64_t kReadyMarkerLimit = 128;
// Names another private toolchain root in place of the caller's, so that
// test runs share one store.
inline constexpr std::string_view kToolchainRootSetting = "KAVRO_WEB_APP_TOOLCHAIN_ROOT";

struct CommittedInput {
  std::string name;  // relative to the Web App folder
  std::string content;
};

// package.json, pnpm-lock.yaml and pnpm-workspace.yaml (all required), then
// every file below patches/ in path order (none required), from the bound
// commit. "read committed Web App dependency input {}" on a failure.
[[nodiscard]] std::expected<std::vector<CommittedInput>, error::ContextError> read_committed_inputs(
    const deployment::SourceBinding& binding);

// The committed package.json pins the package manager and names typescript
// and vite among its development dependencies.
[[nodiscard]] std::expected<void, error::ContextError> check_committed_manifest(std::string_view package_json);

// SHA-256 over the format, platform and pnpm version words, each input
// (name, 8-byte big-endian length, bytes), node's and the pnpm entry's whole
// content and the store name, as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, error::ContextError> toolchain_fingerprint(
    const std::vector<CommittedInput>& inputs, const std::filesystem::path& node,
    const std::filesystem::path& pnpm_candidate, std::string_view store_name);

// config.json: two-space indented, members in record order, no final line
// feed; "path contains invalid UTF-8 characters" for a path that is not.
[[nodiscard]] std::expected<std::string, error::ContextError> serialize_build_toolchain(
    const module_web_app::BuildToolchain& toolchain);

// The toolchain root to use: the setting's directory when it is set and not
// empty, else `private_choice` (the placement's build-toolchain folder).
[[nodiscard]] std::filesystem::path web_app_toolchain_root(const std::filesystem::path& private_choice);

// Prepares (or reuses) the toolchain for the engine source's commit in
// `toolchain_root` and returns the path of its config.json. The root is
// created when missing; an existing root, and every toolchain reused from
// it, must be a directory of the effective user with mode 0700 and no link
// on the way, or it is refused and left untouched. Blocks the calling thread
// for the whole preparation: hashing, and a sandboxed fetch of up to 300
// seconds when no toolchain has this fingerprint yet.
[[nodiscard]] std::expected<std::filesystem::path, error::ContextError> prepare_web_app_toolchain(
    const std::filesystem::path& source_checkout, const std::filesystem::path& toolchain_root);

}  // namespace kavro::web_app_toolchain
