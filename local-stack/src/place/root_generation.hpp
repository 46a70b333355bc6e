#pragma once
// The root Web App generation and the app operands derived from it. After
// the root is placed, every place run refreshes the root module tree and
// advances the root generation when the engine source has moved to another
// commit; the generation then active gives child placement its source
// (core-spa-source.json), and the toolchain for later rebuilds is prepared,
// a failure to do so being recorded instead of failing the placement.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "deployment/generations.hpp"
#include "error/context_error.hpp"
#include "module_refresh/children/child_trees.hpp"
#include "module_refresh/root_refresh.hpp"

namespace kavro::place {

inline constexpr std::string_view kRootPlacementDir = "root-placement";
inline constexpr std::string_view kServedEntry = "dist/index.html";
inline constexpr std::string_view kToolchainDirName = "build-toolchain";

struct PlacementPaths {
  std::filesystem::path core_spa_source;
  std::filesystem::path child_generations;
  std::filesystem::path toolchain_config;
  std::filesystem::path web_app_builds;
};

[[nodiscard]] PlacementPaths placement_paths(const std::filesystem::path& placement_dir);

// The private toolchain folder of a placement (build-toolchain), or the one
// the toolchain root setting names.
[[nodiscard]] std::filesystem::path placement_toolchain_root(const std::filesystem::path& placement_dir);

struct GenerationUnchanged {
  std::string commit;  // the engine source commit
};
struct GenerationAdvanced {
  deployment::AdvanceOutcome staged;
};
struct RootGenerationAdvance {
  std::filesystem::path generation_dir;  // active when the call returned
  std::variant<GenerationUnchanged, GenerationAdvanced> how;
};

[[nodiscard]] std::expected<RootGenerationAdvance, error::ContextError> advance_root_web_app_generation(
    const std::filesystem::path& engine_source, const std::filesystem::path& placement_dir);

struct AppOperands {
  module_refresh::TreeRefreshOutcome refresh;
  RootGenerationAdvance advance;
};

// The tree refresh ("root tree refresh"), then the advance ("root web app
// generation"). `root_base` is kUnknown right after the placement was
// rebuilt.
[[nodiscard]] std::expected<AppOperands, error::ContextError> ensure_app_operands(
    const std::filesystem::path& engine_source, const std::filesystem::path& module_root,
    const std::filesystem::path& placement_dir,
    module_refresh::children::RootTreeBase root_base = module_refresh::children::RootTreeBase::kInstalledRelease);

// "root web app generation already from engine source {9}" or "root web app
// generation {n} activated from engine source {9} (release {12}…, prior
// {12}… kept)".
[[nodiscard]] std::string root_generation_message(const RootGenerationAdvance& advance);

// unavailable.json: two-space indented, no final line feed.
[[nodiscard]] std::string toolchain_failure_record_text(std::string_view failure);

// Writes core-spa-source.json from `generation_dir`'s release, makes the
// child generation and Web App build folders, and prepares the toolchain
// (a failure is printed and recorded in unavailable.json, not returned).
[[nodiscard]] std::expected<PlacementPaths, error::ContextError> publish_root_generation_source(
    const std::filesystem::path& engine_source, const std::filesystem::path& placement_dir,
    const std::filesystem::path& generation_dir);

}  // namespace kavro::place
