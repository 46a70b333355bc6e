/*
 * Carries working files along when upstream has moved a directory, so local edits and local
 * additions end up in the new place. Accepted rename pairs are moved first, each noting where its
 * directory went; files that exist only locally then follow those directories. The two passes
 * share one TreeRenames value: the second reads the settled paths and directory moves left by the
 * first, and the caller uses the result to skip settled paths and to rewrite links. The first
 * error stops the work, and files already moved stay moved.
 */
#include "module_refresh/tree_renames.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module_refresh/tree_path.hpp"

namespace kavro::module_refresh {
namespace {

// Moves the working file of one accepted pair; adds both paths to `handled`
// unless the pair is left to the merge.
std::expected<void, RefreshError> move_pair(const WorkingTree& tree, const UpstreamTree& upstream,
                                            const TreeDigests& base, const RenamePair& pair, TreeRenames& renames,
                                            ModuleTreeRecord& record) {
  const std::string& b = pair.base_path;
  const std::string& u = pair.upstream_path;
  // Neither path is marked as handled here, so the merge still visits both and applies its own
  // path test to each.
  if (!is_touchable_tree_path(b) || !is_touchable_tree_path(u)) return {};
  auto working_old = tree.read_tree_file(b);
  if (!working_old) return std::unexpected(working_old.error());
  // Nothing to carry: the merge settles both paths on its own.
  if (!working_old->has_value()) return {};
  auto working_new = tree.read_tree_file(u);
  if (!working_new) return std::unexpected(working_new.error());
  // Both lookups come before the first write, so a pair that does not fit the two trees fails
  // without having changed anything for it.
  auto up = upstream.find(u);
  if (up == upstream.end()) return std::unexpected(RefreshError::plain("rename destination missing upstream"));
  auto digest = base.find(b);
  if (digest == base.end()) return std::unexpected(RefreshError::plain("rename source missing base"));
  const std::string& wb = **working_old;
  const bool unchanged = digest_matches(wb, digest->second);

  // The modes are read while the old file and its folder still exist, because the new file takes
  // over the old one's permissions and a later step may remove both.
  auto file_mode = tree.tree_file_mode(b);
  if (!file_mode) return std::unexpected(file_mode.error());
  auto parent_mode = tree.tree_file_mode(directory_of(b));
  if (!parent_mode) return std::unexpected(parent_mode.error());

  const auto settlement = settle_rename_pair(unchanged, *working_new, up->second, wb);
  using Write = PairSettlement::Write;
  // The new file is written before the old one is removed, so a failure in between leaves the
  // content at the old path. Writing the working bytes is what carries a local edit to the new
  // name.
  if (settlement.write != Write::kNone) {
    const std::string& bytes = settlement.write == Write::kUpstream ? up->second : wb;
    if (auto w = tree.write_tree_file_with_mode(u, bytes, *file_mode, true, *parent_mode); !w) return w;
  }
  if (settlement.keep_old) append_to(record, RecordList::kKept, b);
  if (settlement.new_path_to) append_to(record, *settlement.new_path_to, u);
  if (settlement.delete_old) {
    if (auto r = tree.remove_and_prune(b); !r) return r;
    append_to(record, RecordList::kRemoved, b);
  }
  if (settlement.record_move) renames.moved_files[b] = u;
  // Both paths are withheld from the merge. Otherwise a carried edit at the new path, which is in
  // upstream and not in the base, would be listed there as a conflict.
  renames.handled.insert(b);
  renames.handled.insert(u);
  return {};
}

// Moves the files that only the working tree has under a moved directory.
std::expected<void, RefreshError> move_local_files(const WorkingTree& tree, const UpstreamTree& upstream,
                                                   const std::optional<TreeDigests>& base, const std::string& old_dir,
                                                   const std::string& new_dir, TreeRenames& renames,
                                                   ModuleTreeRecord& record) {
  std::vector<std::string> listed;
  // The listing is complete before the first file moves, so moving and pruning cannot disturb the
  // walk.
  if (auto l = tree.collect_regular_files(old_dir, listed); !l) return l;
  const std::string prefix = fmt::format("{}/", old_dir);
  for (const auto& x : listed) {
    // The listed name is used for disk access, while its UTF-8 text form is used for map lookups
    // and the record; the two differ when a name holds invalid bytes.
    auto r = tree_path_of_relative(x);
    if (!r) continue;
    // Paths known to upstream or the base belong to the merge, and handled ones are settled; what
    // is left exists only in the working tree.
    if (renames.handled.contains(*r) || upstream.contains(*r) || (base && base->contains(*r))) continue;
    if (!r->starts_with(prefix)) continue;
    // With "docs/a" moved to "system/a", the file "docs/a/x/y.md" goes to "system/a/x/y.md".
    const std::string n = fmt::format("{}/{}", new_dir, std::string_view(*r).substr(prefix.size()));
    // Nor onto a path of the base tree: the merge would take the moved file
    // for the engine's old one there and delete it when the bytes match.
    if (n.empty() || n.front() == '/' || !is_plain_relative_path(n) || upstream.contains(n) ||
        renames.handled.contains(n) || (base && base->contains(n))) {
      continue;
    }
    auto wx = tree.read_tree_file(x);
    if (!wx) return std::unexpected(wx.error());
    if (!wx->has_value()) continue;
    auto wn = tree.read_tree_file(n);
    if (!wn) return std::unexpected(wn.error());
    if (!wn->has_value()) {
      auto file_mode = tree.tree_file_mode(x);
      if (!file_mode) return std::unexpected(file_mode.error());
      auto parent_mode = tree.tree_file_mode(directory_of(x));
      if (!parent_mode) return std::unexpected(parent_mode.error());
      if (auto w = tree.write_tree_file_with_mode(n, **wx, *file_mode, true, *parent_mode); !w) return w;
      if (auto rm = tree.remove_and_prune(x); !rm) return rm;
      append_to(record, RecordList::kRemoved, *r);
      append_to(record, RecordList::kKept, n);
      // Neither path goes into the handled set: both are absent from upstream and base, so the
      // merge loop never reaches them.
      renames.moved_files[*r] = n;
    } else if (**wn == **wx) {
      // The destination already holds the same bytes, so dropping the old copy loses nothing, and
      // links to it can still follow the move.
      if (auto rm = tree.remove_and_prune(x); !rm) return rm;
      append_to(record, RecordList::kRemoved, *r);
      renames.moved_files[*r] = n;
    } else {
      // The contents differ, so both files stay. No move is noted, since the old path is still in
      // use.
      append_to(record, RecordList::kKept, *r);
      append_to(record, RecordList::kConflicts, n);
    }
  }
  return {};
}

}  // namespace

std::expected<TreeRenames, RefreshError> apply_tree_renames(const WorkingTree& tree, const UpstreamTree& upstream,
                                                            const std::optional<TreeDigests>& base,
                                                            ModuleTreeRecord& record) {
  TreeRenames renames;
  // Without a base there is nothing to compare for renames; the directory map stays empty and the
  // second loop does nothing either.
  if (base && !base->empty()) {
    for (const auto& pair : choose_renames(*base, upstream)) {
      // Recorded before any check: a pair that cannot move (the kernel
      // contract) still says where its directory went, for the local files
      // and the links.
      renames.moved_dirs[std::string(directory_of(pair.base_path))] = std::string(directory_of(pair.upstream_path));
      if (auto moved = move_pair(tree, upstream, *base, pair, renames, record); !moved) {
        return std::unexpected(moved.error());
      }
    }
  }
  // This runs after the last pair, because it depends on the full set of handled paths. When pairs
  // from one directory went to different places, the last pair decides where its local files go.
  for (const auto& [old_dir, new_dir] : renames.moved_dirs) {
    if (auto moved = move_local_files(tree, upstream, base, old_dir, new_dir, renames, record); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return renames;
}

}  // namespace kavro::module_refresh
