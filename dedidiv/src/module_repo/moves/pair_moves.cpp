/*
 * Matches git's changes against the projected rows and the captured files to decide which records
 * move. follow_changes first rewrites changes the rows cannot support, such as a rename whose
 * source has no row, into deletions and additions. pair_moves then checks each resulting change,
 * refuses contradictions with an error, and builds file moves from the renames and directory moves
 * from folders that moved as a unit. Both work on rows put back by before_landed_moves, so a pass
 * that was cut short can be repeated.
 */
#include "module_repo/moves/pair_moves.hpp"

#include <map>
#include <set>
#include <string_view>

#include "module_repo/path_parts.hpp"

namespace kavro::module_repo::moves {
namespace {

using git_snapshot::GitAdded;
using git_snapshot::GitDeleted;
using git_snapshot::GitModified;
using git_snapshot::GitRenamed;

using PathSet = std::set<std::string_view>;

std::unexpected<std::string> refused(std::string_view message) { return std::unexpected(std::string(message)); }

// Every proper ancestor folder of each path; the root is never one.
void add_ancestors(std::string_view path, PathSet& out) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    out.insert(path.substr(0, slash));
  }
}

// The slash test keeps siblings apart: "src/a" is under "src", but "srcs/a" is not. The size test
// comes first so that the index stays in range.
bool under(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The views and row pointers borrow from the projection, the capture and the change list, which
// must all outlive this struct. departed and arrived hold the paths already claimed by a change,
// so that a second claim is refused.
struct Pairing {
  std::map<std::string_view, const Entry*> rows;
  PathSet captured;
  PathSet departed;
  PathSet arrived;
  std::map<std::string_view, std::string_view> renames;
};

std::expected<void, std::string> check_change(const git_snapshot::GitChange& change, Pairing& p) {
  if (const auto* c = std::get_if<GitAdded>(&change)) {
    if (!p.captured.contains(c->path) || !p.arrived.insert(c->path).second) return refused("invalid Git addition");
  } else if (const auto* c = std::get_if<GitDeleted>(&change)) {
    if (p.captured.contains(c->path) || !p.departed.insert(c->path).second) return refused("invalid Git deletion");
  } else if (const auto* c = std::get_if<GitModified>(&change)) {
    // A modification claims its path on both sides, so the same path cannot also be deleted, added
    // or be an end of a rename.
    if (!p.rows.contains(c->path) || !p.captured.contains(c->path) || !p.departed.insert(c->path).second ||
        !p.arrived.insert(c->path).second) {
      return refused("invalid Git modification");
    }
  } else {
    const auto& r = std::get<GitRenamed>(change);
    if (!p.rows.contains(r.from) || p.captured.contains(r.from)) return refused("Git rename lacks disappeared record");
    if (!p.captured.contains(r.to) || p.rows.contains(r.to))
      return refused("Git rename destination absent or occupied");
    const bool new_source = p.departed.insert(r.from).second;
    const bool new_destination = p.arrived.insert(r.to).second;
    if (!new_source || !new_destination) return refused("duplicate Git rename endpoint");
    p.renames.emplace(r.from, r.to);
  }
  return {};
}

// D -> D' when every row under D was renamed to the same remainder under a
// folder D' the projection did not know, and D' holds nothing else.
std::optional<DirectoryMove> directory_move(std::string_view dir, const Projection& projection, const Pairing& p,
                                            const PathSet& projection_dirs) {
  std::optional<std::string_view> target;
  std::size_t rows_under = 0;
  for (const auto& row : projection.files) {
    const std::string_view path = row.path;
    if (!under(path, dir)) continue;
    const auto remainder = path.substr(dir.size() + 1);
    auto rename = p.renames.find(path);
    if (rename == p.renames.end()) return std::nullopt;
    const std::string_view to = rename->second;
    if (!target) {
      // The first row fixes the target. For dir "a", "a/x/f.md" renamed to "b/x/f.md" has the
      // remainder "x/f.md", which leaves "b". A destination no longer than the remainder plus its
      // slash has no folder left over, so a move into the root is not a directory move.
      if (to.size() <= remainder.size() + 1 || !to.ends_with(remainder) ||
          to[to.size() - remainder.size() - 1] != '/') {
        return std::nullopt;
      }
      target = to.substr(0, to.size() - remainder.size() - 1);
      if (projection_dirs.contains(*target)) return std::nullopt;
    }
    // The exact length stops the target and the remainder from overlapping inside a shorter path.
    if (to.size() != target->size() + 1 + remainder.size() || !to.starts_with(*target) || to[target->size()] != '/' ||
        !to.ends_with(remainder)) {
      return std::nullopt;
    }
    ++rows_under;
  }
  if (!target) return std::nullopt;
  std::size_t captured_under = 0;
  // Paths sharing a text prefix are adjacent in the sorted set, but "b-old/f" sorts before "b/f".
  // Such siblings must be passed over without ending the scan.
  for (auto it = p.captured.lower_bound(*target); it != p.captured.end() && it->starts_with(*target); ++it) {
    if (under(*it, *target)) ++captured_under;
  }
  // Each row counted has its own captured destination under the target, so equal counts prove that
  // nothing else is there.
  if (captured_under != rows_under) return std::nullopt;
  return DirectoryMove{std::string(dir), std::string(*target)};
}

// A pass cut short after a batch that moved rows leaves them where they
// went while the acknowledged tree still has them where they were: a rename
// whose source holds no row and whose destination does is one such, and is
// paired as though the row were still at its source. Moving it again
// changes nothing, and its referrers are re-spelled as the first pass would
// have.
Projection before_landed_moves(const Projection& projection, const std::vector<git_snapshot::GitChange>& changes) {
  if (!projection.tree) return projection;
  std::map<std::string_view, std::size_t> at;
  for (std::size_t i = 0; i < projection.files.size(); ++i) at.emplace(projection.files[i].path, i);
  std::vector<std::pair<std::size_t, std::string>> back;
  for (const auto& change : changes) {
    const auto* r = std::get_if<GitRenamed>(&change);
    // A row still at the source means this rename has not landed.
    if (r == nullptr || at.contains(r->from)) continue;
    if (auto landed = at.find(r->to); landed != at.end()) back.emplace_back(landed->second, r->from);
  }
  if (back.empty()) return projection;
  Projection out = projection;
  for (auto& [i, from] : back) out.files[i].path = std::move(from);
  return out;
}

PathSet captured_paths(const std::vector<git_snapshot::CapturedFile>& captured) {
  PathSet out;
  for (const auto& file : captured) {
    // A path that split_path rejects is left out, so the pairing treats it as absent from disk.
    if (split_path(file.path)) out.insert(file.path);
  }
  return out;
}

}  // namespace

FollowedChanges follow_changes(const Projection& observed, const std::vector<git_snapshot::CapturedFile>& captured,
                               const std::vector<git_snapshot::GitChange>& changes) {
  FollowedChanges out;
  // Without an acknowledged tree the changes pass through as they are, and pair_moves judges them
  // strictly.
  if (!observed.tree) {
    out.changes = changes;
    return out;
  }
  const Projection projection = before_landed_moves(observed, changes);
  PathSet rows;
  for (const auto& row : projection.files) rows.insert(row.path);
  const PathSet on_disk = captured_paths(captured);
  PathSet departed;
  out.changes.reserve(changes.size());
  for (const auto& change : changes) {
    if (const auto* r = std::get_if<GitRenamed>(&change)) {
      // A source still on disk or a destination absent from it is git's
      // own contradiction, refused by the pairing; a missing row or an
      // occupied destination is the database's state.
      const bool followable = rows.contains(r->from) && !rows.contains(r->to);
      // If "a.md" became "b.md" but no row exists at "a.md", there is no record to move, so the
      // rename becomes a deletion of "a.md" and an addition of "b.md".
      if (!followable && !on_disk.contains(r->from) && on_disk.contains(r->to)) {
        out.changes.emplace_back(GitDeleted{r->from});
        out.changes.emplace_back(GitAdded{r->to});
        out.new_records.push_back(r->to);
        // Marking the source keeps the stray-row loop below from deleting it a second time, which
        // the pairing would refuse as a duplicate.
        departed.insert(r->from);
        continue;
      }
      departed.insert(r->from);
    } else if (const auto* m = std::get_if<GitModified>(&change)) {
      if (!rows.contains(m->path) && on_disk.contains(m->path)) {
        out.changes.emplace_back(GitAdded{m->path});
        out.new_records.push_back(m->path);
        continue;
      }
      departed.insert(m->path);
    } else if (const auto* d = std::get_if<GitDeleted>(&change)) {
      departed.insert(d->path);
    }
    out.changes.push_back(change);
  }
  for (const auto& row : projection.files) {
    if (on_disk.contains(row.path) || departed.contains(row.path)) continue;
    // A row with no file and no change to explain it gets a deletion of its own; otherwise
    // pair_moves would refuse the whole pass.
    out.changes.emplace_back(GitDeleted{row.path});
    out.stray_rows.push_back(row.path);
  }
  return out;
}

std::expected<MovePlan, std::string> pair_moves(const Projection& observed,
                                                const std::vector<git_snapshot::CapturedFile>& captured,
                                                const std::vector<git_snapshot::GitChange>& git_changes) {
  const auto followed = follow_changes(observed, captured, git_changes);
  const auto& changes = followed.changes;
  // follow_changes returns only changes, so the rows must be put back here too. Otherwise a landed
  // rename would be refused for having no row at its source.
  const Projection projection = before_landed_moves(observed, changes);
  Pairing p;
  for (const auto& row : projection.files) {
    if (!p.rows.emplace(row.path, &row).second) return refused("duplicate observed projection path");
  }
  p.captured = captured_paths(captured);
  for (const auto& change : changes) {
    auto checked = check_change(change, p);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  for (const auto& [path, row] : p.rows) {
    if (p.captured.contains(path)) continue;
    // This runs after all changes are checked, since departed is complete only then. With no
    // acknowledged tree, a single row missing from disk refuses the plan.
    if (!p.departed.contains(path) || !projection.tree) {
      return refused(
          "projection path missing from capture without acknowledged Git deletion; cannot bootstrap an occupied move");
    }
  }

  MovePlan plan;
  for (const auto& [from, to] : p.renames) {
    auto source = split_path(from);
    if (!source) return refused("unprojectable Git source");
    auto destination = split_path(to);
    if (!destination) return refused("Git rename destination absent or occupied");
    // The lookup cannot fail, because check_change accepted the rename only with a row at its
    // source. Keeping that row's id is what makes this a move.
    plan.files.push_back(FileMove{p.rows.at(from)->id, std::move(destination->dir), std::move(destination->name),
                                  std::move(destination->extension), std::string(from), std::move(source->name),
                                  std::move(source->extension)});
  }

  if (p.renames.empty()) return plan;
  PathSet projection_dirs;
  PathSet captured_dirs;
  for (const auto& [path, row] : p.rows) add_ancestors(path, projection_dirs);
  for (auto path : p.captured) add_ancestors(path, captured_dirs);
  for (auto dir : projection_dirs) {
    // A folder that still holds captured files has not moved as a whole. Nested folders are tested
    // separately: moving "a/x/f.md" to "b/x/f.md" can yield both "a" to "b" and "a/x" to "b/x",
    // parent first by sort order.
    if (captured_dirs.contains(dir)) continue;
    if (auto move = directory_move(dir, projection, p, projection_dirs)) plan.dirs.push_back(std::move(*move));
  }
  return plan;
}

}  // namespace kavro::module_repo::moves
