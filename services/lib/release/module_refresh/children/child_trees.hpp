#pragma once
// The refresh of a module root and of every child module below it in one
// run: the root from the engine's root package (its installed release as
// fallback base, its git home ensured), then each child from the core
// package, with edits a child refresh had to keep turned into recorded
// conflicts that stay listed until resolved.

#include <expected>
#include <filesystem>

#include "module_refresh/refresh_error.hpp"
#include "module_refresh/root_refresh.hpp"

namespace kavro::module_refresh::children {

// What the root placement's active release says about the root's files.
// A placement rebuilt this run from the current engine source says nothing
// about them: they may come from any earlier engine, or from none, so the
// root is refreshed without a base (engine files it lacks are written,
// differing ones kept as edited).
enum class RootTreeBase { kInstalledRelease, kUnknown };

// `state_dir` holds root-placement, root-tree.json, child-trees and
// child-generations. The root's outcome alone when there is no child,
// otherwise RootAndChildren. The first failure ends the run; trees already
// refreshed stay so. Runs git: call it on a blocking thread.
[[nodiscard]] std::expected<module_refresh::TreeRefreshOutcome, module_refresh::RefreshError> refresh_module_trees(
    const std::filesystem::path& engine_dir, const std::filesystem::path& module_root,
    const std::filesystem::path& state_dir, RootTreeBase root_base = RootTreeBase::kInstalledRelease);

}  // namespace kavro::module_refresh::children
