#pragma once
// The decisions of the directory-rename step, kept apart from the files so
// each is a table of cases: which base-only and upstream-only paths pair up
// as moves of a whole directory, and what one accepted pair does to the
// working tree and the record. Pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_refresh/tree_record.hpp"

namespace kavro::module_refresh {

// Tree paths to the engine's bytes at the new commit, in byte order.
using UpstreamTree = std::map<std::string, std::string>;

// The four lists of the record the merge appends to.
enum class RecordList { kUpdated, kRemoved, kKept, kConflicts };
void append_to(ModuleTreeRecord& record, RecordList list, std::string path);

struct RenamePair {
  std::string base_path;      // B: in base, no longer upstream
  std::string upstream_path;  // U: upstream, not in base, same name as B in another directory
  friend bool operator==(const RenamePair&, const RenamePair&) = default;
};

// The accepted pairs, sorted by B then U. An old directory is renamed to the
// new directory holding most of its same-named files, when that is at least
// two files, no other new directory holds as many, and no old directory
// earlier in byte order has claimed it already. Names alone decide; contents
// play no part.
[[nodiscard]] std::vector<RenamePair> choose_renames(const TreeDigests& base, const UpstreamTree& upstream);

// What one accepted pair does, given whether B's working bytes still match
// its base digest, the working bytes at U (if any), upstream's bytes for U
// and the working bytes at B.
struct PairSettlement {
  enum class Write { kNone, kUpstream, kWorkingOld };
  Write write = Write::kNone;
  bool keep_old = false;                  // B stays and goes to `kept` (before U's entry)
  std::optional<RecordList> new_path_to;  // U's list entry, if any
  bool delete_old = false;                // B is removed and listed in `removed` last
  bool record_move = false;               // moved_files[B] = U
  friend bool operator==(const PairSettlement&, const PairSettlement&) = default;
};
[[nodiscard]] PairSettlement settle_rename_pair(bool old_locally_unchanged,
                                                const std::optional<std::string>& working_new,
                                                std::string_view upstream_new, std::string_view working_old);

}  // namespace kavro::module_refresh
