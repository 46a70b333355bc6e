/*
 * Turns one source commit into a checked map of package files. check_release_package binds the
 * directory to the commit, reads the payload tree under capped limits and filters it while filling
 * the map. It then judges the layout from the paths alone and looks for the kernel contract. The
 * schema is added last and only for a module package, so the earlier checks see just what the
 * source itself carried. A failure at one step returns its text at once and no partial tree.
 */
#include "deployment/release_package.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "deployment/deployment_errors.hpp"
#include "deployment/source_binding.hpp"
#include "kernel/kernel_schema.hpp"
#include "repo/projection_class.hpp"
#include "text/plain_segments.hpp"

namespace kavro::deployment {
namespace {

constexpr std::string_view kLayoutFolders[] = {"cortex",    "database", "tools", "techniques",
                                               "templates", "web-app",  "e2e",   "extensions"};
constexpr std::string_view kKernelContractPath = "system/database/kernel-contract.json";

}  // namespace

bool is_placeable_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || !text::has_plain_segments(path)) return false;
  // Has to come before the folder test, which would accept these paths through "database".
  if (path == "database/snapshots" || path.starts_with("database/snapshots/")) return false;
  if (path == "declaration.json") return true;
  return std::ranges::any_of(kLayoutFolders, [&](std::string_view folder) {
    // The size test keeps the index inside the view, and the slash stops a mere name prefix from
    // matching: "tools/x" passes, while "toolset" has 's' at index 5 and fails.
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
  });
}

void module_service_schema(ReleasePackageTree& tree) {
  const std::string key = fmt::format("system/{}", kernel::MODULE_SERVICE_SCHEMA_PATH);
  if (!tree.contains(key)) tree.emplace(key, std::string(kernel::MODULE_SERVICE_SCHEMA));
}

std::expected<ReleasePackageTree, std::string> check_release_package(const std::filesystem::path& source_dir,
                                                                     const ModuleSource& source, bool root_package,
                                                                     const limit_settings::GitLimits& limits) {
  // The configured limits can only tighten these caps: 1000 files stays 1000, while 100000 becomes
  // 65536.
  const std::uint64_t max_files = std::min<std::uint64_t>(limits.repository_files, 65536);
  const std::uint64_t max_bytes = std::min<std::uint64_t>(limits.repository_bytes, 33554432);
  const std::string_view package = root_package ? "repo/modules/root" : "repo/modules/core";
  // The caller's own root is dropped; the package folder takes its place, so paths come back
  // relative to that folder.
  ModuleSource bound_source{source.repository, source.commit, std::string(package)};
  auto binding = exact_source_binding(source_dir, bound_source);
  if (!binding)
    return std::unexpected(fmt::format("module repository source: {}", source_payload_error_text(binding.error())));
  auto files = read_source_payload_tree(*binding, max_files, max_bytes);
  if (!files)
    return std::unexpected(fmt::format("module repository tree: {}", source_payload_error_text(files.error())));

  ReleasePackageTree tree;
  for (auto& file : *files) {
    if (file.path.starts_with("web-app/database/") || file.path.starts_with("system/web-app/database/")) continue;
    if (repo::projection_exclusion(file.path) != repo::ProjectionClass::kCanonical) continue;
    // A second file at the same path is refused instead of silently losing one of the two
    // contents.
    if (!tree.emplace(file.path, std::move(file.bytes)).second)
      return std::unexpected("module repository paths overlap");
  }

  bool root_declaration = false;
  bool system_declaration = false;
  std::optional<std::string> leftover;
  for (const auto& [path, bytes] : tree) {
    if (path == "declaration.json") {
      root_declaration = true;
    } else if (path == "system/declaration.json") {
      system_declaration = true;
    } else if (!leftover && is_placeable_relative_path(path)) {
      // The map is walked in byte order, so the text names the first such path. Paths below
      // system/ do not count, since "system" is not among the layout folders.
      leftover = "leftover " + path;
    }
  }
  // One fault is reported, by precedence: both declarations, the root one alone, none at all, then
  // a leftover. With only declaration.json and tools/x present, the text is about the declaration,
  // not the leftover.
  std::optional<std::string> layout;
  if (root_declaration && system_declaration) {
    layout = "module layout is mixed: both declaration.json and system/declaration.json";
  } else if (root_declaration) {
    layout = "module layout is mixed: declaration.json at the module root";
  } else if (!system_declaration) {
    layout = "module layout is incomplete: no declaration.json";
  } else if (leftover) {
    layout = "module layout is mixed: " + *leftover;
  }
  if (layout) {
    return std::unexpected(root_package ? "root package requires repo/modules/root/system/declaration.json: " + *layout
                                        : "module package requires system/declaration.json: " + *layout);
  }
  if (!tree.contains(std::string(kKernelContractPath))) {
    return std::unexpected(fmt::format("module package requires {}/{}", package, kKernelContractPath));
  }
  if (!root_package) module_service_schema(tree);
  return tree;
}

}  // namespace kavro::deployment
