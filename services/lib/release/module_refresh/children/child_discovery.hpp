#pragma once
// The child modules placed below a module root, found by walking the
// system/modules folders up to 32 levels: for each one its tree record and,
// when it was placed from the engine's core module, the engine tree of that
// release. Read-only: a refused child changes nothing on disk.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/release_descriptor.hpp"
#include "module_refresh/refresh_error.hpp"
#include "module_refresh/root_refresh.hpp"
#include "module_refresh/tree_record.hpp"

namespace kavro::module_refresh::children {

struct ChildTree {
  std::filesystem::path directory;
  std::string label;  // the directory relative to the module root, e.g. system/modules/alpha
  std::filesystem::path record;
  std::optional<module_refresh::PriorTree> prior;
};

// One plain path component without control characters (a NUL would cut the
// record path short).
[[nodiscard]] bool is_valid_child_identity(std::string_view identity);

// The most recently found child is examined next. Errors: "inspect {}",
// "child module directory {} is not a plain directory", "read children at
// {}", "child module {} is a symlink; left unchanged", "module update
// exceeds 32 child levels at {}", "child metadata {} must be a plain
// directory", "read {}", "parse {}", "invalid child module identity",
// "child {} descriptor: {}", "child {} descriptor identity differs", "child
// {} captured layout is mixed", "child {} module layout is mixed: {}",
// "child {} recorded layout is mixed: {}" and the bare layout messages.
[[nodiscard]] std::expected<std::vector<ChildTree>, module_refresh::RefreshError> discover_child_trees(
    const std::filesystem::path& module_root, const std::filesystem::path& state_dir);

// The release's engine commit and the digest of every schema and repo
// payload, by path.
[[nodiscard]] module_refresh::PriorTree prior_tree_of_release(const deployment::ReleaseDescriptor& release);

// Paths of the old top-level layout (declaration, legacy folders, licence
// texts, documentation folders) moved under system/.
[[nodiscard]] module_refresh::TreeDigests rehome_legacy_paths(const module_refresh::TreeDigests& files);

}  // namespace kavro::module_refresh::children
