#pragma once
// After files moved, the markdown files of the tree that may link to them
// (upstream's, the moved ones, and those left under a moved directory) get
// their link targets rewritten in place; nothing is recorded.

#include <expected>

#include "module_refresh/refresh_error.hpp"
#include "module_refresh/rename_plan.hpp"
#include "module_refresh/tree_renames.hpp"
#include "module_refresh/working_tree.hpp"

namespace kavro::module_refresh {

// Reads every candidate markdown file (only upstream's paths are used of
// `upstream`), writes those whose text changed, keeping their permission
// bits. Absent files and files that are not UTF-8 are passed over. The
// first listing, read or write error ends it; files already rewritten stay.
[[nodiscard]] std::expected<void, RefreshError> rewrite_moved_links(const WorkingTree& tree, const TreeRenames& renames,
                                                                    const UpstreamTree& upstream);

}  // namespace kavro::module_refresh
