/*
 * Turns a git capture and the observed rows into the values a pass writes: file entries, ids to
 * delete, and batches that refer to both by index. Entries are built first and, in a full pass,
 * pruned; which of them need text is decided next, and batches are planned from those two parallel
 * lists. Because batches hold positions rather than copies, the lists must keep their order and
 * size from planning until the last batch is sent. ObservedRows then cuts out of the observation
 * the rows a batch has to compare before it writes.
 */
#include "module_repo/membership_bindings.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "module_repo/path_parts.hpp"

namespace kavro::module_repo {
namespace {

using git_snapshot::GitDeleted;
using git_snapshot::GitRenamed;

json::Member text_member(std::string name, std::string value) {
  return json::Member{std::move(name), json::Value::string(std::move(value)), {}};
}

json::Member number_member(std::string name, std::uint64_t value) {
  // The value is handed over as decimal text, so a 64-bit size does not pass through a
  // floating-point type here and lose digits.
  return json::Member{std::move(name), json::Value::number(std::to_string(value)), {}};
}

json::Member bool_member(std::string name, bool value) {
  return json::Member{std::move(name), json::Value::boolean(value), {}};
}

// The keys are views of the rows' own paths and the values point into the vector, so the rows must
// outlive the map and must not be resized while it is in use. If two rows share a path, the first
// one wins.
std::unordered_map<std::string_view, const Entry*> rows_by_path(const std::vector<Entry>& rows) {
  std::unordered_map<std::string_view, const Entry*> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace(row.path, &row);
  return out;
}

}  // namespace

json::Value incremental_path_keys(const std::vector<git_snapshot::GitChange>& changes) {
  // The ordered set removes duplicates and gives the byte order of the result. A rename of
  // docs/a.md to docs/b.md together with a change of docs/b.md gives two keys, not three. The set
  // holds views into `changes`, which has to stay alive until the keys are built.
  std::set<std::string_view> paths;
  for (const auto& change : changes) {
    if (const auto* r = std::get_if<GitRenamed>(&change)) {
      paths.insert(r->from);
      paths.insert(r->to);
    } else {
      std::visit(
          [&paths](const auto& c) {
            // The check is made at compile time for each kind of change: a kind without a `path`
            // field adds nothing, and a new kind that names its path differently would be passed
            // over silently.
            if constexpr (requires { c.path; }) paths.insert(c.path);
          },
          change);
    }
  }
  std::vector<json::Value> keys;
  keys.reserve(paths.size());
  for (auto path : paths) {
    auto parts = split_path(path);
    if (!parts) continue;
    keys.push_back(json::Value::object({text_member("dir", dir_key(parts->dir)), text_member("name", parts->name),
                                        text_member("file_type", parts->extension)}));
  }
  return json::Value::array(std::move(keys));
}

// Compares each captured file with the row at its path and records the outcome in flags, without
// reading any text: `body` stays unset in the entries made here.
std::vector<FileEntry> membership_file_entries(const std::vector<git_snapshot::CapturedFile>& captured,
                                               const std::vector<Entry>& rows, std::uint64_t searchable_body_bytes) {
  const auto by_path = rows_by_path(rows);
  std::vector<FileEntry> out;
  out.reserve(captured.size());
  for (const auto& file : captured) {
    auto parts = split_path(file.path);
    // A skipped file shifts the positions after it, so an index into the result is not an index
    // into `captured`.
    if (!parts) continue;
    FileEntry entry;
    auto row = by_path.find(file.path);
    // Digest and size must both match. A file with no row at its path counts as changed, which
    // makes new files go through the same route as edited ones.
    entry.unchanged =
        row != by_path.end() && row->second->sha256 == file.sha256 && row->second->byte_size == file.byte_size;
    // The limit is in bytes and inclusive: with a limit of 1000, a file of 1000 bytes is text,
    // while one of 1001 bytes is not and gets a `body_len` of 0.
    entry.text = file.text_chars.has_value() && file.byte_size <= searchable_body_bytes;
    entry.body_len = entry.text ? *file.text_chars : 0;
    entry.dir = dir_key(parts->dir);
    entry.name = std::move(parts->name);
    entry.extension = std::move(parts->extension);
    entry.sha256 = file.sha256;
    entry.byte_size = file.byte_size;
    out.push_back(std::move(entry));
  }
  return out;
}

// Erases in place, so the positions of the remaining entries shift. It has to run before anything
// that is parallel to the entries or indexes into them, such as the list from entries_needing_text
// or the planned batches.
void prune_unchanged_entries(std::vector<FileEntry>& entries, const std::set<std::string>& missing_body,
                             const std::vector<Entry>& rows, bool relink_notes) {
  const auto by_path = rows_by_path(rows);
  std::erase_if(entries, [&](const FileEntry& e) {
    if (!e.unchanged || (relink_notes && e.extension == "md")) return false;
    const auto path = joined_path(e.dir, e.name, e.extension);
    // `missing_body` is looked up by joined path. A file that is not text has no body to restore,
    // so it falls through to the length check.
    if (e.text && missing_body.contains(path)) return false;
    auto row = by_path.find(path);
    // An entry is erased only when its row is found and the lengths agree: 40 against 40 goes, 40
    // against 38 stays so that the write can repair the row. An entry without a row stays too.
    const bool same_len = row != by_path.end() && row->second->body_len == e.body_len;
    return same_len;
  });
}

// The result has one flag per entry, at the same index, and plan_batches relies on that to count
// the bytes of text a batch carries.
std::vector<bool> entries_needing_text(const std::vector<FileEntry>& entries, bool incremental,
                                       const std::set<std::string>& missing_body, const std::vector<Entry>& rows) {
  const auto by_path = rows_by_path(rows);
  std::vector<bool> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Three cases share one answer here: an entry that is not text gives false, while a changed
    // text and a text of an incremental pass give true.
    if (!e.text || !e.unchanged || incremental) {
      out.push_back(e.text);
      continue;
    }
    const auto path = joined_path(e.dir, e.name, e.extension);
    const auto row = by_path.find(path);
    // Only an unchanged text of a full pass gets here. The test mirrors the one in
    // prune_unchanged_entries, so a Markdown note kept there just for relinking gives false and is
    // sent without its text.
    out.push_back(missing_body.contains(path) || row == by_path.end() || row->second->body_len != e.body_len);
  }
  return out;
}

// Picks ids in row order by one of two rules. An incremental pass believes the reported deletions,
// since its capture says nothing about untouched files; a full pass goes by absence from the
// capture, so a row missing from an incomplete capture would be returned as gone.
std::vector<std::string> deleted_record_ids(const std::vector<Entry>& rows, bool incremental,
                                            const std::vector<git_snapshot::GitChange>& changes,
                                            const std::vector<git_snapshot::CapturedFile>& captured) {
  std::unordered_set<std::string_view> deleted;
  std::unordered_set<std::string_view> kept;
  for (const auto& change : changes) {
    if (const auto* d = std::get_if<GitDeleted>(&change)) deleted.insert(d->path);
    // The row at the old path of a rename is to be moved, not deleted. Renaming a.md to b.md
    // leaves a.md out of a full capture, and without this its row would lose its id and be listed
    // for deletion.
    if (const auto* r = std::get_if<GitRenamed>(&change)) kept.insert(r->from);
  }
  if (!incremental) {
    for (const auto& file : captured) kept.insert(file.path);
  }
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const bool gone = incremental ? deleted.contains(row.path) : !kept.contains(row.path);
    if (gone) out.push_back(row.id);
  }
  return out;
}

namespace {

// What a batch weighs against its bounds. Folder moves and folder re-spellings are flags and add
// nothing to `changes`.
struct BatchLoad {
  std::size_t files = 0;
  std::size_t changes = 0;
  std::uint64_t bytes = 0;
};

BatchLoad load_of(const PassBatch& b, const std::vector<FileEntry>& entries, const std::vector<bool>& wanted) {
  BatchLoad load{b.entries.size(), b.moves.size() + b.deleted.size() + b.respell.size(), 0};
  // An index past the end of `wanted` counts as an entry without text, the same reading
  // plan_batches uses.
  for (auto i : b.entries) load.bytes += i < wanted.size() && wanted[i] ? entries[i].byte_size : 0;
  return load;
}

bool fits_together(const BatchLoad& a, const BatchLoad& b, const BatchBounds& bounds) {
  // Bytes are compared only when both sides carry text, so a batch holding one oversized text can
  // still take work without text. With a bound of 100, loads of 250 and 0 fit together, while 60
  // and 50 do not, as they make 110.
  return a.files + b.files <= bounds.files && a.changes + b.changes <= bounds.changes &&
         (a.bytes == 0 || b.bytes == 0 || a.bytes + b.bytes <= bounds.body_bytes);
}

void append(std::vector<std::size_t>& to, const std::vector<std::size_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// One batch's work appended to another's, in the order it had.
void absorb(PassBatch& into, const PassBatch& next) {
  append(into.entries, next.entries);
  append(into.moves, next.moves);
  append(into.deleted, next.deleted);
  append(into.respell, next.respell);
  into.dir_moves = into.dir_moves || next.dir_moves;
  into.respell_dirs = into.respell_dirs || next.respell_dirs;
}

}  // namespace

// Works in two steps: it cuts the pass into pieces phase by phase, so that no piece mixes phases,
// and then joins neighbouring pieces. Order is settled entirely by the first step, since the
// second never swaps pieces.
std::vector<PassBatch> plan_batches(const std::vector<FileEntry>& entries, const std::vector<bool>& wanted,
                                    const std::vector<std::string>& move_targets, bool dir_moves, std::size_t deletions,
                                    const BatchBounds& bounds) {
  // A bound of zero is read as one for these two counts. The byte bound needs no such floor,
  // because a batch takes its first text whatever its size.
  const std::size_t max_files = std::max<std::size_t>(1, bounds.files);
  const std::size_t max_changes = std::max<std::size_t>(1, bounds.changes);
  const auto body_bytes = [&](std::size_t i) { return i < wanted.size() && wanted[i] ? entries[i].byte_size : 0; };
  // Maps a destination path to the index of its move, with the first move winning if a path occurs
  // twice. The keys are views into `move_targets`.
  std::unordered_map<std::string_view, std::size_t> move_to;
  for (std::size_t m = 0; m < move_targets.size(); ++m) move_to.emplace(move_targets[m], m);
  std::vector<std::vector<std::size_t>> arriving(move_targets.size());

  std::vector<PassBatch> sequence;
  PassBatch current;
  BatchLoad load;
  // Ends the current piece and starts an empty one with a zero load. A piece that holds nothing
  // but a flag counts as empty here and is not emitted, which is why the folder steps below push
  // theirs directly.
  const auto close = [&] {
    if (current.entries.empty() && current.moves.empty() && current.deleted.empty() && current.respell.empty()) return;
    sequence.push_back(std::move(current));
    current = PassBatch{};
    load = BatchLoad{};
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (auto m = move_to.find(joined_path(e.dir, e.name, e.extension)); m != move_to.end()) {
      // Held back for the batch of its move. Written with the plain files, which come earlier, it
      // could create a new row at the very path the moved row is about to take.
      arriving[m->second].push_back(i);
      continue;
    }
    const auto size = body_bytes(i);
    // Checked before the entry is added. With a bound of 100 and texts of 60 and 50, the second
    // would make 110 and opens a new piece; a first text of 250 is accepted because the load is
    // still zero.
    if (load.files >= max_files || (load.bytes > 0 && load.bytes + size > bounds.body_bytes)) close();
    current.entries.push_back(i);
    ++load.files;
    load.bytes += size;
  }
  close();
  for (std::size_t m = 0; m < move_targets.size(); ++m) {
    // A move and the files arriving at its destination form one unit that is never split. It
    // weighs one change plus those files and their bytes.
    BatchLoad adds{arriving[m].size(), 1, 0};
    for (auto i : arriving[m]) adds.bytes += body_bytes(i);
    const bool empty = load.files == 0 && load.changes == 0;
    // An empty piece takes the unit even when it exceeds the bounds on its own; closing again
    // would not make it any smaller.
    if (!empty && !fits_together(load, adds, bounds)) close();
    current.moves.push_back(m);
    append(current.entries, arriving[m]);
    load.files += adds.files;
    load.changes += adds.changes;
    load.bytes += adds.bytes;
  }
  if (dir_moves) {
    current.dir_moves = true;
    // Pushed directly so that the flag travels with the last file moves, or alone when there are
    // none, where close() would leave the flag on the piece of the next phase.
    sequence.push_back(std::move(current));
    current = PassBatch{};
    load = BatchLoad{};
  }
  close();
  for (std::size_t d = 0; d < deletions; ++d) {
    if (load.changes >= max_changes) close();
    current.deleted.push_back(d);
    ++load.changes;
  }
  close();
  // Runs over the same move indexes a second time, after all moves and deletions have been placed.
  // A file move therefore weighs two changes in a pass, one to move the row and one to re-spell
  // its referrers.
  for (std::size_t m = 0; m < move_targets.size(); ++m) {
    if (load.changes >= max_changes) close();
    current.respell.push_back(m);
    ++load.changes;
  }
  if (dir_moves) {
    current.respell_dirs = true;
    sequence.push_back(std::move(current));
    current = PassBatch{};
  }
  close();

  // Neighbours merge while the bounds allow; the order within one batch's
  // statement (moves, files, deletions, re-spellings) is the sequence's.
  std::vector<PassBatch> out;
  for (auto& next : sequence) {
    // With room for 10 files and 10 changes, pieces of 3 files, 2 moves, 1 deletion and 2
    // re-spellings end as one batch of 3 files and 5 changes. Only the last batch made can grow,
    // so a piece that does not fit blocks later ones from joining an earlier batch.
    if (!out.empty() && fits_together(load_of(out.back(), entries, wanted), load_of(next, entries, wanted),
                                      BatchBounds{max_files, bounds.body_bytes, max_changes})) {
      absorb(out.back(), next);
      continue;
    }
    out.push_back(std::move(next));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// Folds consecutive planned batches into one without splitting any. Only the bytes of text are
// checked again; files and changes are limited through `count` alone. A `count` of zero or a
// `from` past the end gives an empty batch and a `taken` of 0.
PassBatch joined_batches(const std::vector<PassBatch>& planned, std::size_t from, std::size_t count,
                         const std::vector<FileEntry>& entries, const std::vector<bool>& wanted,
                         std::uint64_t body_bytes, std::size_t& taken) {
  PassBatch into;
  std::uint64_t bytes = 0;
  taken = 0;
  for (std::size_t b = from; b < planned.size() && taken < count; ++b, ++taken) {
    const auto& next = planned[b];
    const auto load = load_of(next, entries, wanted);
    // With a limit of 100 and loads of 60, 0 and 50, the first two are taken and the third would
    // make 110, so `taken` is 2. Leaving by break skips the increment, so `from + taken` is the
    // first batch not yet sent.
    if (taken > 0 && bytes > 0 && load.bytes > 0 && bytes + load.bytes > body_bytes) break;
    bytes += load.bytes;
    absorb(into, next);
  }
  return into;
}

// Indexes the rows by position instead of copying them. The map keys are views of strings inside
// the observation and `rows_` points at its array, so the observation must not be modified either
// while this object is in use.
ObservedRows::ObservedRows(const json::Value& observation) {
  if (!observation.is_object()) return;
  // Copied before the files are looked at, so the tree is kept even when the observation has no
  // usable file list.
  if (const auto* tree = observation.find("tree")) tree_ = *tree;
  const auto* files = observation.find("files");
  if (files == nullptr || !files->is_array()) return;
  rows_ = &files->items();
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    const auto& row = (*rows_)[i];
    // A malformed row is left out of the maps but still uses up its index, which keeps the stored
    // indexes equal to positions in the array.
    if (!row.is_object()) continue;
    const auto* path = row.find("path");
    const auto* id = row.find("id");
    if (path != nullptr && path->is_string()) by_path_.emplace(path->as_string(), i);
    if (id != nullptr && id->is_string()) by_id_.emplace(id->as_string(), i);
  }
}

json::Value ObservedRows::batch(const std::vector<std::string>& paths, const std::vector<std::string>& ids,
                                const std::optional<std::string>& tree) const {
  // Sorted indexes put the rows back in the observation's order and keep a row named by both path
  // and id from appearing twice: paths that hit rows 5 and 2 and an id that hits row 2 give rows 2
  // and 5. The write compares the files as an ordered array, so another order would read as a
  // changed projection.
  std::set<std::size_t> picked;
  for (const auto& path : paths) {
    // A path without an observed row is passed over. The write takes that absence as the sign of a
    // file that is new to the projection.
    if (auto found = by_path_.find(path); found != by_path_.end()) picked.insert(found->second);
  }
  for (const auto& id : ids) {
    if (auto found = by_id_.find(id); found != by_id_.end()) picked.insert(found->second);
  }
  std::vector<json::Value> rows;
  rows.reserve(picked.size());
  // `rows_` is set whenever an index can have been picked, because the maps are filled only after
  // it.
  for (auto i : picked) rows.push_back((*rows_)[i]);
  return json::Value::object({json::Member{"tree", tree ? json::Value::string(*tree) : tree_, {}},
                              json::Member{"files", json::Value::array(std::move(rows)), {}}});
}

// The member names are the ones the write statement reads from each element of `$files`, so a
// rename has to be made on both sides.
json::Value file_entries_binding(const std::vector<FileEntry>& entries) {
  std::vector<json::Value> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    auto item = json::Value::object({text_member("dir", e.dir), text_member("name", e.name),
                                     text_member("extension", e.extension), text_member("sha256", e.sha256),
                                     number_member("byte_size", e.byte_size), number_member("body_len", e.body_len),
                                     bool_member("text", e.text), bool_member("unchanged", e.unchanged)});
    // A present but empty text is still sent. Leaving the member out means that no text was
    // supplied, which the statement reads as NONE and handles differently from an empty string.
    if (e.body) item.members().push_back(text_member("body", *e.body));
    items.push_back(std::move(item));
  }
  return json::Value::array(std::move(items));
}

json::Value text_array(const std::vector<std::string>& texts) {
  std::vector<json::Value> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

}  // namespace kavro::module_repo
