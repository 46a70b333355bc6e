#pragma once
// The three-way merge of a module tree: upstream's files (the engine's
// module at the new commit) go into the working tree against the base (the
// digests of the engine files as last installed), so that local edits stay
// and clashes are listed rather than overwritten. Directory renames are
// followed first and links rewritten last.

#include <expected>
#include <optional>
#include <string>

#include "module_refresh/refresh_error.hpp"
#include "module_refresh/rename_plan.hpp"
#include "module_refresh/tree_record.hpp"
#include "module_refresh/working_tree.hpp"

namespace kavro::module_refresh {

// What the table does at one path. Pure.
struct MergeDecision {
  enum class Action { kNone, kDelete, kWriteUpstream };
  Action action = Action::kNone;
  std::optional<RecordList> list;
  friend bool operator==(const MergeDecision&, const MergeDecision&) = default;
};
// `base_digest` and `upstream` are null when the tree lacks the path;
// `working` is the working file's bytes, or nothing when it is absent.
[[nodiscard]] MergeDecision settle_merge_path(const std::string* base_digest, const std::string* upstream,
                                              const std::optional<std::string>& working);

// Renames, then every path of upstream and base in byte order (those the
// renames settled, the kernel contract and paths that are not plain
// relative skipped), then link rewriting. Appends to the record's four
// lists; the first error ends it and nothing is rolled back.
[[nodiscard]] std::expected<void, RefreshError> merge_module_tree(const WorkingTree& tree, const UpstreamTree& upstream,
                                                                  const std::optional<TreeDigests>& base,
                                                                  ModuleTreeRecord& record);

// The same, opening the module root first.
[[nodiscard]] std::expected<void, RefreshError> merge_module_tree(const std::filesystem::path& module_root,
                                                                  const UpstreamTree& upstream,
                                                                  const std::optional<TreeDigests>& base,
                                                                  ModuleTreeRecord& record);

}  // namespace kavro::module_refresh
