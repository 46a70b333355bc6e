#pragma once
// Turns the engine source checkout into a prepared root release: the carried
// node script reports the root module's source manifest, which is checked
// strictly; the payloads are read from the bound commit, the kernel contract
// is verified, and the root Web App is built from the same commit and
// attached as the release's outputs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "deployment/release_descriptor.hpp"
#include "deployment/source_manifest.hpp"
#include "error/context_error.hpp"

namespace kavro::place {

// The root module's directory in an engine checkout.
inline constexpr std::string_view kRootModuleDir = "repo/modules/root";
inline constexpr std::uint64_t kMaxReleasePayloads = 65544;
inline constexpr std::uint64_t kMaxReleasePayloadBytes = 34603008;

// A failure of this tool's own words, with no cause.
[[nodiscard]] inline std::unexpected<error::ContextError> place_failure(std::string message) {
  return std::unexpected(error::ContextError(std::move(message)));
}

// `toolchain_root` is the private toolchain folder handed to the Web App
// build. Blocks the calling thread while node and the build run.
[[nodiscard]] std::expected<deployment::PreparedRelease, error::ContextError> run_source_materializer(
    const std::filesystem::path& engine_source, const std::filesystem::path& toolchain_root);

// The script's stdout checked as the root's manifest, readiness defaulted;
// exposed for tests.
[[nodiscard]] std::expected<deployment::ModuleSourceManifest, error::ContextError> parse_materialized_manifest(
    std::string_view stdout_text);

}  // namespace kavro::place
