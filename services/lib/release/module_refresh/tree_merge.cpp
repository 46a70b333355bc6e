/*
 * Brings a working tree up to the upstream files while local edits survive, using the digests in
 * the base to tell edited files from untouched ones. Directory renames run first and report the
 * paths they have settled; the loop then takes what is left of upstream and base, reads the
 * working file, gets a decision from a pure function and acts on it. Links are rewritten last,
 * because that step takes the finished moves as input. The record collects the outcome as the
 * steps run, so after an error it covers the part already done.
 */
#include "module_refresh/tree_merge.hpp"

#include <set>

#include "module_refresh/moved_links.hpp"
#include "module_refresh/tree_path.hpp"
#include "module_refresh/tree_renames.hpp"

namespace kavro::module_refresh {

MergeDecision settle_merge_path(const std::string* base_digest, const std::string* upstream,
                                const std::optional<std::string>& working) {
  using Action = MergeDecision::Action;
  // Gone upstream: the file is deleted while its bytes still match the base digest; an edited one
  // stays and is listed as kept.
  if (base_digest != nullptr && upstream == nullptr) {
    if (!working) return {};
    if (digest_matches(*working, *base_digest)) return {Action::kDelete, RecordList::kRemoved};
    return {Action::kNone, RecordList::kKept};
  }
  if (upstream == nullptr) return {};
  if (base_digest != nullptr) {
    // Upstream has not changed since the base, so the working side stands whatever it holds, and a
    // file deleted locally is not brought back.
    if (digest_matches(*upstream, *base_digest)) return {};
    if (!working) return {Action::kWriteUpstream, RecordList::kUpdated};
    if (*working == *upstream) return {};
    if (digest_matches(*working, *base_digest)) return {Action::kWriteUpstream, RecordList::kUpdated};
    return {Action::kNone, RecordList::kConflicts};
  }
  // New upstream and unknown to the base: there is no digest to show who wrote a differing local
  // file, so it stays and is listed as a conflict.
  if (!working) return {Action::kWriteUpstream, RecordList::kUpdated};
  if (*working == *upstream) return {};
  return {Action::kNone, RecordList::kConflicts};
}

std::expected<void, RefreshError> merge_module_tree(const WorkingTree& tree, const UpstreamTree& upstream,
                                                    const std::optional<TreeDigests>& base, ModuleTreeRecord& record) {
  auto renames = apply_tree_renames(tree, upstream, base, record);
  if (!renames) return std::unexpected(renames.error());

  std::set<std::string> paths;
  for (const auto& [path, bytes] : upstream) {
    (void)bytes;
    paths.insert(path);
  }
  if (base) {
    for (const auto& [path, digest] : *base) {
      (void)digest;
      paths.insert(path);
    }
  }
  for (const auto& path : paths) {
    if (renames->handled.contains(path) || !is_touchable_tree_path(path)) continue;
    auto working = tree.read_tree_file(path);
    if (!working) return std::unexpected(working.error());
    const std::string* base_digest = nullptr;
    if (base) {
      if (auto it = base->find(path); it != base->end()) base_digest = &it->second;
    }
    const std::string* upstream_bytes = nullptr;
    if (auto it = upstream.find(path); it != upstream.end()) upstream_bytes = &it->second;
    const auto decision = settle_merge_path(base_digest, upstream_bytes, *working);
    switch (decision.action) {
      case MergeDecision::Action::kNone:
        break;
      case MergeDecision::Action::kDelete:
        // Only the file: emptied folders stay (moves prune theirs).
        if (auto removed = tree.remove_tree_file(path); !removed) return removed;
        break;
      case MergeDecision::Action::kWriteUpstream:
        // The pointer is set here, since settle_merge_path returns this action only when it was
        // given upstream bytes.
        if (auto written = tree.write_tree_file(path, *upstream_bytes); !written) return written;
        break;
    }
    if (decision.list) append_to(record, *decision.list, path);
  }
  return rewrite_moved_links(tree, *renames, upstream);
}

std::expected<void, RefreshError> merge_module_tree(const std::filesystem::path& module_root,
                                                    const UpstreamTree& upstream,
                                                    const std::optional<TreeDigests>& base, ModuleTreeRecord& record) {
  auto tree = WorkingTree::open(module_root);
  if (!tree) return std::unexpected(tree.error());
  return merge_module_tree(*tree, upstream, base, record);
}

}  // namespace kavro::module_refresh
