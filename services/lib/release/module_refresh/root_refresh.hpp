#pragma once
// The refresh of one module tree from the engine source: which engine commit
// the tree was last brought to, the engine's module package at the current
// commit, the retirement of old top-level documentation folders into
// system/, the three-way merge, and the tree record written last. Also the
// one-line summary the placement tool prints.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_refresh/refresh_error.hpp"
#include "module_refresh/rename_plan.hpp"
#include "module_refresh/tree_record.hpp"

namespace kavro::module_refresh {

// The engine tree of the release installed for a module: the fallback base
// when no record says which commit the tree was last brought to.
struct PriorTree {
  std::string commit;
  TreeDigests files;
  friend bool operator==(const PriorTree&, const PriorTree&) = default;
};

struct TreeRefreshOutcome {
  enum class Kind { kUnchanged, kRefreshed, kRootAndChildren };
  Kind kind = Kind::kUnchanged;
  std::string commit;       // kUnchanged: the engine commit
  ModuleTreeRecord record;  // kRefreshed: the record written
  // kRootAndChildren: the root's outcome and each child's by label.
  std::shared_ptr<const TreeRefreshOutcome> root;
  std::map<std::string, TreeRefreshOutcome> children;

  [[nodiscard]] static TreeRefreshOutcome unchanged(std::string commit);
  [[nodiscard]] static TreeRefreshOutcome refreshed(ModuleTreeRecord record);
};

// Classification of a set of package paths by where their declaration is
// and whether anything is left in the old top-level folders.
struct PackageLayout {
  enum class Kind { kClean, kIncomplete, kMixed };
  Kind kind = Kind::kClean;
  std::string message;  // empty for kClean
};
[[nodiscard]] PackageLayout classify_package_layout(const std::vector<std::string>& paths);
[[nodiscard]] std::vector<std::string> paths_of(const TreeDigests& files);

// The engine's module package ("repo/modules/root" or "repo/modules/core")
// at `commit`, at most 65,536 files and 32 MiB. The error is the package
// reader's text. Blocks while git runs.
[[nodiscard]] std::expected<UpstreamTree, std::string> read_engine_package(const std::filesystem::path& engine_dir,
                                                                           const std::string& repository,
                                                                           const std::string& commit, bool root);

// A "database-docs" or "system-docs" entry directly below the root.
[[nodiscard]] bool has_legacy_doc_folders(const std::filesystem::path& module_root);

// Deletes, below `path`, the files whose bytes still equal the base's digest
// (listed in `removed`) and the folders left empty; keeps edited and unknown
// files. A link or another kind of entry fails ("... is a symlink;
// preserved", "... is not an authored file or directory; preserved").
[[nodiscard]] std::expected<void, RefreshError> prune_retired_docs(const std::filesystem::path& module_root,
                                                                   const std::filesystem::path& path,
                                                                   const std::optional<TreeDigests>& base,
                                                                   ModuleTreeRecord& record);

// Refreshes the tree at `module_root` from the engine source, recording in
// `record_path`. `root` picks the root package (else the core package). The
// first failing step ends it with its error; what was changed stays. Blocks
// while git runs.
[[nodiscard]] std::expected<TreeRefreshOutcome, RefreshError> refresh_module_tree(
    const std::filesystem::path& engine_dir, const std::filesystem::path& module_root,
    const std::filesystem::path& record_path, std::optional<PriorTree> prior, bool root);

// "root tree already at engine source {}", "root tree refreshed {} → {}: ..."
// or, for a root with children, one line each.
[[nodiscard]] std::string summarize_refresh(const TreeRefreshOutcome& outcome);

}  // namespace kavro::module_refresh
