#pragma once
// The package of a release source (repo/modules/root or repo/modules/core) at
// its exact commit: bound, read within the git limits, left without the
// projection's exclusions, checked for the declared system/ layout and the
// kernel contract, and handed over as a tree of files. A module package also
// gets the generated module_service schema when it carries none.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "deployment/module_manifest.hpp"
#include "limit_settings/git_limits.hpp"

namespace kavro::deployment {

// Package-relative path -> bytes, in byte order of the path.
using ReleasePackageTree = std::map<std::string, std::string>;

// The tree, or one failure text: "module repository source: {}", "module
// repository tree: {}", "module repository paths overlap", the layout texts
// and "module package requires {}/system/database/kernel-contract.json".
// Blocks while git runs.
[[nodiscard]] std::expected<ReleasePackageTree, std::string> check_release_package(
    const std::filesystem::path& source_dir, const ModuleSource& source, bool root_package,
    const limit_settings::GitLimits& limits);

// Adds system/database/schema/020_tables/module_service.surql unless present.
void module_service_schema(ReleasePackageTree& tree);

// A path of the flat top-level module layout: declaration.json, or one of
// the layout folders or something below it; never empty, absolute, with an
// empty, "." or ".." segment, or under database/snapshots.
[[nodiscard]] bool is_placeable_relative_path(std::string_view path);

}  // namespace kavro::deployment
