#pragma once
// The bindings a reconciliation pass sends with its one write, built from
// the git capture and the observed projection: the touched paths of an
// incremental observation, the file entries, the pruning of unchanged files
// in full passes and the records to delete. Pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git_snapshot/capture_types.hpp"
#include "json/value.hpp"
#include "module_repo/projection.hpp"

namespace kavro::module_repo {

struct FileEntry {
  std::string dir;  // dir key
  std::string name;
  std::string extension;
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::uint64_t body_len = 0;  // text_chars when `text`, else 0
  bool text = false;           // valid UTF-8 and within the searchable-body limit
  bool unchanged = false;      // the row at this path has this digest and size
  // The captured text itself, for the entries the write projects a body from.
  std::optional<std::string> body;
};

// {dir, name, file_type} for every distinct path a change touches (both ends
// of a rename), in byte order; refused paths are skipped.
[[nodiscard]] json::Value incremental_path_keys(const std::vector<git_snapshot::GitChange>& changes);

// One entry per captured file whose path splits, in capture order.
[[nodiscard]] std::vector<FileEntry> membership_file_entries(const std::vector<git_snapshot::CapturedFile>& captured,
                                                             const std::vector<Entry>& rows,
                                                             std::uint64_t searchable_body_bytes);

// Full passes send an unchanged file only when it lacks its body, its row's
// body length differs, or it is Markdown and `relink_notes` (a repair
// rebuilds the links of every note; other passes relink the notes they
// write and the referrers of the paths they make or remove).
void prune_unchanged_entries(std::vector<FileEntry>& entries, const std::set<std::string>& missing_body,
                             const std::vector<Entry>& rows, bool relink_notes);

// What one batch of a pass writes, as indexes into the pass's entries, its
// file moves and its deleted ids.
struct PassBatch {
  std::vector<std::size_t> entries;
  // The rows this batch moves; the entries arriving where they go are in
  // `entries`. The folder moves go with the last of the file moves.
  std::vector<std::size_t> moves;
  bool dir_moves = false;
  std::vector<std::size_t> deleted;
  // The moves whose referrers' link text this batch re-spells: only once
  // every row of the pass has moved, so each spelling is made against the
  // layout the pass ends with.
  std::vector<std::size_t> respell;
  bool respell_dirs = false;
  friend bool operator==(const PassBatch&, const PassBatch&) = default;
};

// What one batch may carry: files (at most `body_bytes` of text, which
// `wanted` says which entries carry; a batch takes its first text whatever
// its size) and changes (moves, deletions and re-spellings). The engine
// bounds the number of elements an array function makes, so a batch's
// statement stays bounded by these counts whatever the pass holds.
struct BatchBounds {
  std::size_t files = 1;
  std::uint64_t body_bytes = 1;
  std::size_t changes = 1;
};

// The batches a pass writes, each its own transaction, in this order: the
// files that arrive nowhere a move goes; the moves with the files arriving
// where they go (`move_targets`: each file move's destination path); the
// deletions; the re-spellings. Neighbours merge while the bounds allow, so
// a small pass is one batch. There is always a last batch, possibly empty:
// it acknowledges the tree.
[[nodiscard]] std::vector<PassBatch> plan_batches(const std::vector<FileEntry>& entries,
                                                  const std::vector<bool>& wanted,
                                                  const std::vector<std::string>& move_targets, bool dir_moves,
                                                  std::size_t deletions, const BatchBounds& bounds);

// The planned batches from `from` on as one request's batch: up to `count`
// of them, fewer where their texts together would pass `body_bytes` (the
// first is always taken); `taken` says how many. Their order is kept, so
// the joined batch is what planning with bounds that many times as large
// would have made of them.
[[nodiscard]] PassBatch joined_batches(const std::vector<PassBatch>& planned, std::size_t from, std::size_t count,
                                       const std::vector<FileEntry>& entries, const std::vector<bool>& wanted,
                                       std::uint64_t body_bytes, std::size_t& taken);

// The rows of a (sorted) observation by path and by id, read once per pass;
// `batch` gives the part a batch compares before it writes: the
// acknowledged tree (the observed one, or `tree` once passes beside the
// pass acknowledged another) and the rows at `paths` or with the ids `ids`,
// in the observation's order. The observation must outlive it.
class ObservedRows {
 public:
  explicit ObservedRows(const json::Value& observation);
  [[nodiscard]] json::Value batch(const std::vector<std::string>& paths, const std::vector<std::string>& ids,
                                  const std::optional<std::string>& tree = std::nullopt) const;

 private:
  json::Value tree_;
  const std::vector<json::Value>* rows_ = nullptr;
  std::unordered_map<std::string_view, std::size_t> by_path_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

// Incremental: the rows git reports deleted. Full: the rows whose path was
// neither captured nor the source of a rename. In row order.
// For each entry, whether the write needs its text: a changed text file, or
// an unchanged one whose body is missing or of another length (and every
// unchanged one of an incremental pass, which does not ask which bodies are
// missing).
[[nodiscard]] std::vector<bool> entries_needing_text(const std::vector<FileEntry>& entries, bool incremental,
                                                     const std::set<std::string>& missing_body,
                                                     const std::vector<Entry>& rows);

[[nodiscard]] std::vector<std::string> deleted_record_ids(const std::vector<Entry>& rows, bool incremental,
                                                          const std::vector<git_snapshot::GitChange>& changes,
                                                          const std::vector<git_snapshot::CapturedFile>& captured);

[[nodiscard]] json::Value file_entries_binding(const std::vector<FileEntry>& entries);
[[nodiscard]] json::Value text_array(const std::vector<std::string>& texts);

}  // namespace kavro::module_repo
