/*
 * Finds directories that moved by pairing file names, then decides what each pair does.
 * choose_renames goes from single pairs to groups by old and new directory, then to a ranked list
 * per old directory, and accepts or drops a group whole. settle_rename_pair compares the contents
 * of one pair and returns flags for its caller to carry out. append_to maps a list name to the
 * matching field of the record.
 */
#include "module_refresh/rename_plan.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "module_refresh/tree_path.hpp"

namespace kavro::module_refresh {

void append_to(ModuleTreeRecord& record, RecordList list, std::string path) {
  switch (list) {
    case RecordList::kUpdated:
      record.updated.push_back(std::move(path));
      return;
    case RecordList::kRemoved:
      record.removed.push_back(std::move(path));
      return;
    case RecordList::kKept:
      record.kept.push_back(std::move(path));
      return;
    case RecordList::kConflicts:
      record.conflicts.push_back(std::move(path));
      return;
  }
}

std::vector<RenamePair> choose_renames(const TreeDigests& base, const UpstreamTree& upstream) {
  // Upstream-only paths with a directory and a name, split once: every
  // base-only path is compared with each of them.
  struct Arrival {
    const std::string* path;
    std::string_view dir;
    std::string_view name;
  };
  std::vector<Arrival> arrivals;
  for (const auto& [u, bytes] : upstream) {
    (void)bytes;
    if (base.contains(u)) continue;
    if (auto parts = directory_and_name(u)) arrivals.push_back(Arrival{&u, parts->first, parts->second});
  }
  // (old directory, new directory) -> pairs, in that order.
  std::map<std::pair<std::string, std::string>, std::vector<RenamePair>> groups;
  for (const auto& [b, digest] : base) {
    (void)digest;
    if (upstream.contains(b)) continue;
    auto b_parts = directory_and_name(b);
    if (!b_parts) continue;
    for (const auto& u : arrivals) {
      // With a/x, a/y in base and b/x, b/y, c/x upstream, the group (a, b) gets two pairs and (a,
      // c) one, so a is taken as renamed to b.
      if (u.name != b_parts->second || u.dir == b_parts->first) continue;
      groups[{std::string(b_parts->first), std::string(u.dir)}].push_back(RenamePair{b, *u.path});
    }
  }

  struct Candidate {
    std::string new_dir;
    std::vector<RenamePair> pairs;
  };
  std::map<std::string, std::vector<Candidate>> by_old_dir;
  for (auto& [dirs, pairs] : groups) by_old_dir[dirs.first].push_back(Candidate{dirs.second, std::move(pairs)});

  std::set<std::string> claimed;
  std::vector<RenamePair> accepted;
  for (auto& [old_dir, candidates] : by_old_dir) {
    (void)old_dir;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.pairs.size() != b.pairs.size()) return a.pairs.size() > b.pairs.size();
      return a.new_dir < b.new_dir;
    });
    const Candidate& best = candidates.front();
    if (best.pairs.size() < 2) continue;
    // The list is sorted by size, so looking at the runner-up is enough to find a tie.
    if (candidates.size() > 1 && candidates[1].pairs.size() == best.pairs.size()) continue;
    // A directory that loses its claim is dropped whole; its second candidate is not tried.
    if (!claimed.insert(best.new_dir).second) continue;
    accepted.insert(accepted.end(), best.pairs.begin(), best.pairs.end());
  }
  // The groups arrive by directory, which is not path order: a/z comes from directory a, ahead of
  // a/b/x from a/b, yet a/b/x sorts first.
  std::sort(accepted.begin(), accepted.end(), [](const RenamePair& a, const RenamePair& b) {
    if (a.base_path != b.base_path) return a.base_path < b.base_path;
    return a.upstream_path < b.upstream_path;
  });
  return accepted;
}

PairSettlement settle_rename_pair(bool old_locally_unchanged, const std::optional<std::string>& working_new,
                                  std::string_view upstream_new, std::string_view working_old) {
  using Write = PairSettlement::Write;
  // B holds no edits, so it can go in all three cases; only the state of U differs.
  if (old_locally_unchanged) {
    if (!working_new) return {Write::kUpstream, false, RecordList::kUpdated, true, true};
    if (*working_new == upstream_new) return {Write::kNone, false, std::nullopt, true, true};
    return {Write::kNone, false, RecordList::kConflicts, true, false};
  }
  // The edited bytes of B are written to U, so they outlive the removal of B.
  if (!working_new) return {Write::kWorkingOld, false, RecordList::kConflicts, true, true};
  const bool equals_old = *working_new == working_old;
  const bool equals_upstream = *working_new == upstream_new;
  if (equals_old && equals_upstream) return {Write::kNone, false, std::nullopt, true, true};
  if (equals_old) return {Write::kNone, false, RecordList::kConflicts, true, true};
  if (equals_upstream) return {Write::kWorkingOld, false, RecordList::kConflicts, true, true};
  // Three different texts: replacing either file would lose one, so both stay and no move is
  // recorded.
  return {Write::kNone, true, RecordList::kConflicts, false, false};
}

}  // namespace kavro::module_refresh
