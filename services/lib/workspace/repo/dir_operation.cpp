/*
 * Carries out a folder delete or move one entry at a time. A move first builds the destination
 * directories, parents before children; then the files are deleted or renamed, and last the source
 * directories are removed, children before parents. Each step proves the grants, opens and checks
 * the directories it works in, makes one change, syncs it and only then records it in the shared
 * report. A step returns nothing to go on, or the final outcome, which the main loop passes
 * straight back. The map of created directories is filled in the first phase and consulted
 * whenever a later step opens a destination parent.
 */
#include "repo/dir_operation.hpp"

#include <cerrno>
#include <vector>

#include "repo/dir_grant_checks.hpp"
#include "repo/dir_walk.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_path.hpp"

namespace kavro::repo {
namespace {

using Kind = RepoErrorCode::Kind;

// Size and times are left out because adding or removing children alters them, and this operation
// does exactly that to directories it checks again later. The mode takes part, so a chmod between
// two steps counts as a difference.
bool same_directory_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode;
}

// The parent directory part and the last name of a path the walk produced.
struct ParentAndName {
  std::string parent;
  std::string name;
};

// The parts are copied into owned strings, so the result does not depend on the storage behind
// path.
std::expected<ParentAndName, RepoErrorCode> parent_and_name(std::string_view path) {
  auto split = split_repo_path(path);
  if (!split) return dir_refusal(Kind::kInvalidPath);
  return ParentAndName{std::string(split->directory), std::string(split->file_name)};
}

}  // namespace

std::expected<fs::SharedDirFd, RepoErrorCode> verify_inventory_entry(const fs::SharedDirFd& root,
                                                                     const DirectoryInventory& inventory,
                                                                     const InventoryEntry& entry) {
  auto split = parent_and_name(entry.path);
  if (!split) return std::unexpected(split.error());
  auto parent = open_repo_directory(root, split->parent);
  if (!parent) return std::unexpected(parent.error());
  // The operand's own parent is not in the inventory and passes without a comparison: for operand
  // "docs/a", "docs" has no record, while the parent of "docs/a/x.md" is "docs/a" and is compared.
  if (auto recorded = inventory.directories.find(split->parent); recorded != inventory.directories.end()) {
    auto st = fs::directory_status(**parent);
    if (!st) return dir_refusal(Kind::kUnavailable);
    if (!same_directory_identity(*st, recorded->second.status)) return dir_refusal(Kind::kStaleRevision);
  }
  // The name is looked up through the open parent rather than by the full path again, so this
  // check applies to the same directory that was compared above.
  auto st = fs::status_at(**parent, split->name);
  if (!st || !st->has_value()) return dir_refusal(Kind::kStaleRevision);
  const bool directory = S_ISDIR(entry.status.st_mode);
  // A directory's times change as its contents go; its identity must not.
  bool same = directory ? same_directory_identity(**st, entry.status) : stat_identity_equal(**st, entry.status);
  if (!same) return dir_refusal(Kind::kStaleRevision);
  // The caller makes its change through this same handle, so a path component swapped after the
  // check cannot redirect it to another directory.
  return std::move(*parent);
}

std::expected<fs::SharedDirFd, RepoErrorCode> open_verified_directory(const fs::SharedDirFd& root,
                                                                      std::string_view path,
                                                                      const CreatedDirectories& created) {
  auto dir = open_repo_directory(root, path);
  if (!dir) return dir;
  // A directory that is not in the map, such as the existing parent of the destination folder, has
  // no recorded status and passes on the open alone.
  if (auto recorded = created.find(std::string(path)); recorded != created.end()) {
    auto st = fs::directory_status(**dir);
    if (!st) return dir_refusal(Kind::kUnavailable);
    if (!same_directory_identity(*st, recorded->second)) return dir_refusal(Kind::kStaleRevision);
  }
  return dir;
}

namespace {

using Report = DirectoryOperationReport;
using DirOutcome = std::expected<Report, RepoErrorCode>;

// One step's result: go on, or end the operation with this outcome.
using Step = std::optional<DirOutcome>;

// The report is moved from here, so a step has to return right after calling this and must not
// touch the report again.
Step stop(Report& report, const RepoErrorCode& code) { return report_or_error(std::move(report), code); }

Step stop(Report& report, Kind kind) { return stop(report, RepoErrorCode(kind)); }

// For failures after the file system was already changed. The paths name the entries whose change
// may or may not have lasted, and the report is moved from as in stop.
Step unknown(Report& report, std::vector<std::string> paths) {
  return DirOutcome(mark_durability_unknown(std::move(report), std::move(paths)));
}

// An empty result means the grants hold, and a value is the finished outcome of the operation. In
// the callers, "if (granted)" is therefore the branch that stops.
boost::asio::awaitable<Step> prove(const request::RequestSession& session, Report& report,
                                   std::vector<DirectoryGrantCheck> checks) {
  auto granted = co_await check_directory_grants(session, std::move(checks));
  if (!granted) co_return stop(report, granted.error());
  co_return std::nullopt;
}

// Makes the destination directory of one source directory.
boost::asio::awaitable<Step> create_destination(const fs::SharedDirFd& root, const request::RequestSession& session,
                                                const InventoryEntry& source, std::string dest, Report& report,
                                                CreatedDirectories& created) {
  // The path is judged before the grant query and before anything is created, so a bad destination
  // costs neither a query nor a change for this directory.
  if (!repo_dir_segments(dest) || projection_exclusion(dest) != ProjectionClass::kCanonical) {
    co_return stop(report, Kind::kInvalidPath);
  }
  std::vector<DirectoryGrantCheck> checks{directory_grant_check(dest)};
  auto granted = co_await prove(session, report, std::move(checks));
  if (granted) co_return granted;
  auto split = parent_and_name(dest);
  if (!split) co_return stop(report, split.error());
  auto parent = open_verified_directory(root, split->parent, created);
  if (!parent) co_return stop(report, parent.error());
  // 0700 until the source's bits are set on the handle: nobody else can
  // enter the half-made directory meanwhile.
  if (auto made = fs::create_directory_at(**parent, split->name, 0700); !made) {
    // Creation fails when the name is taken, so an existing directory is not adopted or merged
    // into; the move ends with kAlreadyExists.
    co_return stop(report, made.error().os_error == EEXIST ? Kind::kAlreadyExists : Kind::kUnavailable);
  }
  // The directory exists from here on, so later failures are reported as an unknown outcome naming
  // it, not as a plain refusal.
  const std::string uncertain = dest + "/";
  auto opened = fs::open_directory_at(**parent, split->name);
  if (!opened) co_return unknown(report, {uncertain});
  // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: a
  // source mode of 02755 gives 0755.
  if (!fs::set_directory_mode(*opened, source.status.st_mode & 0777)) co_return unknown(report, {uncertain});
  // The first sync covers the new directory itself, the second its name in the parent. Both are
  // needed before the creation counts as done.
  if (!fs::sync_directory(*opened) || !fs::sync_directory(**parent)) co_return unknown(report, {uncertain});
  // The status is read after the mode is set because later checks compare the mode. Recorded
  // earlier it would hold 0700, and each later open of this directory could end as a stale
  // revision.
  auto st = fs::directory_status(*opened);
  if (!st) co_return unknown(report, {uncertain});
  // The key has no trailing slash because lookups use the parent part of a split path, while the
  // report lists the same directory with one: "archive/b" here, "archive/b/" there.
  created.insert_or_assign(dest, *st);
  report.affected_paths.push_back(uncertain);
  report.changed = true;
  co_return std::nullopt;
}

Step delete_file(const fs::DirFd& parent, const std::string& name, const std::string& path, Report& report) {
  auto st = fs::status_at(parent, name);
  if (!st) return stop(report, Kind::kUnavailable);
  if (!st->has_value()) return stop(report, Kind::kStaleRevision);
  // Anything other than a regular file under this name ends the operation before it is touched.
  if (!S_ISREG((*st)->st_mode)) return stop(report, Kind::kInvalidPath);
  if (auto removed = fs::remove_file_at(parent, name); !removed) {
    // ENOENT means the file went away between the status call and the removal, so it gets the same
    // answer as a file already missing above.
    return stop(report, removed.error().os_error == ENOENT ? Kind::kStaleRevision : Kind::kUnavailable);
  }
  // The count and the path list grow only after the sync succeeds, so they cover durable
  // deletions. When it fails, the path goes into the unknown outcome instead.
  if (!fs::sync_directory(parent)) return unknown(report, {path});
  report.completed_files += 1;
  report.affected_paths.push_back(path);
  report.changed = true;
  return std::nullopt;
}

Step move_file(const fs::DirFd& from, const std::string& name, const std::string& path, const fs::DirFd& to,
               const std::string& to_name, const std::string& to_path, Report& report) {
  auto st = fs::status_at(from, name);
  if (!st) return stop(report, Kind::kUnavailable);
  if (!st->has_value()) return stop(report, Kind::kStaleRevision);
  if (!S_ISREG((*st)->st_mode)) return stop(report, Kind::kInvalidPath);
  // Never replaces: a destination that appeared since the check stops the
  // move instead of being overwritten. No fallback where the file system
  // cannot rename that way.
  if (auto moved = fs::rename_at(from, name, to, to_name, fs::RenameMode::kNoReplace); !moved) {
    int e = moved.error().os_error;
    // A directory sitting at the destination name can show up as EISDIR, which means the same to
    // the caller as EEXIST: the name is taken.
    return stop(report, e == EEXIST || e == EISDIR ? Kind::kAlreadyExists : Kind::kUnavailable);
  }
  // A rename changes two directories and both need a sync. The destination goes first, so the new
  // name is made durable before the loss of the old one; if that fails, the source is not synced
  // and both paths are reported as uncertain.
  if (!fs::sync_directory(to) || !fs::sync_directory(from)) return unknown(report, {path, to_path});
  report.completed_files += 1;
  report.affected_paths.push_back(path);
  report.affected_paths.push_back(to_path);
  report.changed = true;
  return std::nullopt;
}

boost::asio::awaitable<Step> file_step(const DirectoryInventory& inventory, const fs::SharedDirFd& root,
                                       const request::RequestSession& session,
                                       const std::optional<std::string>& destination, const InventoryEntry& file,
                                       Report& report, const CreatedDirectories& created) {
  auto source = parent_and_name(file.path);
  if (!source) co_return stop(report, source.error());
  std::string target;
  ParentAndName target_split;
  if (destination) {
    target = inventory_entry_path(inventory, file.path, *destination);
    // The rebased path is a new one that is not in the inventory, so it is validated on its own
    // before being used in a claim or a rename.
    if (!checked_repo_file_path(target)) co_return stop(report, Kind::kInvalidPath);
    auto split = parent_and_name(target);
    if (!split) co_return stop(report, split.error());
    target_split = std::move(*split);
  }
  // A delete proves two claims and a move four. Moving "docs/a/x.md" to "archive/b/x.md" asks for
  // the file with read, "docs/a/", "archive/b/x.md" and "archive/b/".
  std::vector<DirectoryGrantCheck> checks{DirectoryGrantCheck{file.path, false, true},
                                          directory_grant_check(source->parent)};
  if (destination) {
    checks.push_back(DirectoryGrantCheck{target, false, false});
    checks.push_back(directory_grant_check(target_split.parent));
  }
  auto granted = co_await prove(session, report, std::move(checks));
  if (granted) co_return granted;

  // The entry is checked after the grant query, and nothing is awaited between this point and the
  // change. In the opposite order a whole database round trip would lie between check and change,
  // leaving more time for the entry to be altered.
  auto parent = verify_inventory_entry(root, inventory, file);
  if (!parent) co_return stop(report, parent.error());
  if (!destination) co_return delete_file(**parent, source->name, file.path, report);
  auto to = open_verified_directory(root, target_split.parent, created);
  if (!to) co_return stop(report, to.error());
  co_return move_file(**parent, source->name, file.path, **to, target_split.name, target, report);
}

boost::asio::awaitable<Step> remove_step(const DirectoryInventory& inventory, const fs::SharedDirFd& root,
                                         const request::RequestSession& session, const InventoryEntry& directory,
                                         Report& report) {
  std::vector<DirectoryGrantCheck> checks{directory_grant_check(directory.path)};
  auto granted = co_await prove(session, report, std::move(checks));
  if (granted) co_return granted;
  auto parent = verify_inventory_entry(root, inventory, directory);
  if (!parent) co_return stop(report, parent.error());
  auto split = parent_and_name(directory.path);
  if (!split) co_return stop(report, split.error());
  // Only an empty directory can be removed this way, so a file added after the inventory was taken
  // keeps its directory in place and stops the operation.
  if (auto removed = fs::remove_directory_at(**parent, split->name); !removed) {
    // Something appeared in it or it vanished since the inventory.
    int e = removed.error().os_error;
    // POSIX lets a system report a directory that is not empty as either ENOTEMPTY or EEXIST, so
    // both are accepted; ENOENT means it is already gone.
    bool stale = e == ENOENT || e == ENOTEMPTY || e == EEXIST;
    co_return stop(report, stale ? Kind::kStaleRevision : Kind::kUnavailable);
  }
  if (!fs::sync_directory(**parent)) co_return unknown(report, {directory.path + "/"});
  report.affected_paths.push_back(directory.path + "/");
  report.changed = true;
  co_return std::nullopt;
}

}  // namespace

// The inventory and the session are references that must stay alive until the coroutine finishes;
// the root handle and the destination are held in its frame.
boost::asio::awaitable<std::expected<DirectoryOperationReport, RepoErrorCode>> apply_directory_operation(
    const DirectoryInventory& inventory, fs::SharedDirFd root, const request::RequestSession& session,
    std::optional<std::string> destination) {
  Report report = new_operation_report(inventory, destination);
  CreatedDirectories created;

  if (destination) {
    // Ascending order makes "archive/b" before "archive/b/x", so each nested directory finds its
    // parent already created and recorded. The whole tree stands before the first file moves.
    for (const auto& [path, entry] : inventory.directories) {
      std::string dest = inventory_entry_path(inventory, path, *destination);
      auto step = co_await create_destination(root, session, entry, std::move(dest), report, created);
      if (step) co_return std::move(*step);
    }
  }
  for (const auto& file : inventory.files) {
    auto step = co_await file_step(inventory, root, session, destination, file, report, created);
    // A step that holds a value ends the run even when that value is a report and not an error,
    // which is how a partly finished operation reaches the caller.
    if (step) co_return std::move(*step);
  }
  // Going backwards removes "docs/a/x" before "docs/a". This must follow the file loop, since the
  // directories are empty only once their files were deleted or renamed away.
  for (auto it = inventory.directories.rbegin(); it != inventory.directories.rend(); ++it) {
    auto step = co_await remove_step(inventory, root, session, it->second, report);
    if (step) co_return std::move(*step);
  }
  co_return report;
}

}  // namespace kavro::repo
