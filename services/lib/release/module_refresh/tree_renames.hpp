#pragma once
// Following upstream's directory renames in a working tree before the merge:
// the working files of each accepted rename move to the new place (local
// edits carried along, clashes flagged), then files that exist only locally
// under a moved directory follow it. The result tells the merge which paths
// are settled and the link rewriting what moved where.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "module_refresh/refresh_error.hpp"
#include "module_refresh/rename_plan.hpp"
#include "module_refresh/tree_record.hpp"
#include "module_refresh/working_tree.hpp"

namespace kavro::module_refresh {

struct TreeRenames {
  std::set<std::string> handled;                   // paths settled here; the merge skips them
  std::map<std::string, std::string> moved_files;  // old tree path -> new tree path
  std::map<std::string, std::string> moved_dirs;   // old directory -> new directory
  friend bool operator==(const TreeRenames&, const TreeRenames&) = default;
};

// Appends to the record's lists as the pairs and local files are settled.
// The first error ends it ("read {}", "inspect {}", "remove {}", the
// symbolic-link refusal, the write errors); what was done stays.
[[nodiscard]] std::expected<TreeRenames, RefreshError> apply_tree_renames(const WorkingTree& tree,
                                                                          const UpstreamTree& upstream,
                                                                          const std::optional<TreeDigests>& base,
                                                                          ModuleTreeRecord& record);

}  // namespace kavro::module_refresh
