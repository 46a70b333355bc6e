/*
 * Copies what one pack occupies in a module into a rollback folder, and later puts that copy back
 * or drops it. Hold, restore and discard share no memory and meet only on disk: the folder's
 * entries say what existed, and a `present` file written last says the hold finished. For the
 * pack, schema and git folders and for the lock, an entry missing from the snapshot is itself
 * information, since a restore then removes the live counterpart. Restore and discard both end in
 * one clearing step that goes around the retired entries.
 */
#include "pack/pack_rollback.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/unit_path.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;

// clear_pack_rollback compares names with elements 0 and 1 directly, so a third entry here needs a
// third comparison there; the range loops pick it up by themselves.
constexpr std::string_view kRetiredEntries[] = {"frontend", "frontend-git"};

// Follows links, so the answer is about the target: a link whose target is gone reads as absent.
bool rollback_source_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(path, ec));
}

bool rollback_is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::status(path, ec));
}

// Looks at the entry itself without following it, so a link whose target is gone still counts as
// present, unlike in rollback_source_exists.
bool rollback_entry_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Without overwrite_existing, copy_file reports an error when the target exists, and a restore
// could not put the saved book over a live one.
std::expected<void, std::string> rollback_copy_file(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  return {};
}

// The git directory's own copy: every directory and regular file, links
// refused, nothing counted (see hold_pack_rollback).
std::expected<void, std::string> rollback_copy_git_tree(const stdfs::path& source, const stdfs::path& destination) {
  if (auto made = detail::make_directories(destination); !made) return made;
  std::error_code ec;
  stdfs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto entry = it->path();
    // The status must be the entry's own: stdfs::status would report the type of a link's target,
    // and the refusal below would not trigger.
    const auto status = stdfs::symlink_status(entry, ec);
    if (ec) return std::unexpected(detail::errno_text(ec.value()));
    const auto target = destination / entry.filename();
    if (stdfs::is_symlink(status)) return std::unexpected(std::string(kPackFileSymlink));
    // Sockets, pipes and devices match neither branch and are left out of the copy without an
    // error.
    if (stdfs::is_directory(status)) {
      if (auto copied = rollback_copy_git_tree(entry, target); !copied) return copied;
    } else if (stdfs::is_regular_file(status)) {
      if (auto copied = rollback_copy_file(entry, target); !copied) return copied;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete; this check tells the two apart.
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  return {};
}

// The stream is tested after close because buffered bytes may reach the file only then, and a
// write error would show up there. EIO is reported when errno is zero. The restore tests that the
// file exists, not what it holds.
std::expected<void, std::string> rollback_write_marker(const stdfs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "1";
  out.close();
  if (!out) return std::unexpected(detail::errno_text(errno != 0 ? errno : EIO));
  return {};
}

using RollbackTreeCopy = std::expected<void, std::string> (*)(const stdfs::path&, const stdfs::path&);

// A source that is not there is a success that leaves `target` uncreated; restore_tree later reads
// that gap as "there was nothing here".
std::expected<void, std::string> snapshot_tree(const stdfs::path& source, const stdfs::path& target,
                                               RollbackTreeCopy copy) {
  if (!rollback_source_exists(source)) return {};
  return copy(source, target);
}

// Makes `live` equal to the snapshot by removing it first, so files added since the hold do not
// survive. With no snapshot entry it stops after the removal: an extension folder created after
// the hold disappears again.
std::expected<void, std::string> restore_tree(const stdfs::path& root, const stdfs::path& snapshot,
                                              const stdfs::path& live, RollbackTreeCopy copy) {
  if (auto removed = remove_unit_tree(root, live, kRollbackSymlink); !removed) return removed;
  if (!rollback_entry_exists(snapshot)) return {};
  if (auto checked = check_unit_path(root, live, kRollbackSymlink); !checked) return checked;
  return copy(snapshot, live);
}

// Without retired entries the whole folder goes. With one, the folder stays and its other entries
// go one by one: of `pack`, `book.json`, `present` and `frontend`, just `frontend` remains, and a
// later restore finds no `present` and reports kRollbackMissing.
std::expected<void, std::string> clear_pack_rollback(const stdfs::path& root, const stdfs::path& folder) {
  if (!rollback_entry_exists(folder)) return {};
  bool retired = false;
  for (auto entry : kRetiredEntries) retired = retired || rollback_entry_exists(folder / entry);
  if (!retired) return remove_unit_tree(root, folder, kRollbackSymlink);
  auto names = list_folder_names(folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (name == kRetiredEntries[0] || name == kRetiredEntries[1]) continue;
    if (auto removed = remove_unit_tree(root, folder / name, kRollbackSymlink); !removed) return removed;
  }
  return {};
}

// Where the retired entry `entry` of rollback folder `folder` waits while a
// hold rebuilds the folder.
stdfs::path retired_hold_path(const stdfs::path& folder, std::string_view entry) {
  // For an id `crm` and the entry `frontend` this gives `.kavro/pack-rollback/.crm.frontend.hold`.
  // It lies beside the rollback folder, not in it, so it survives the folder's removal, and a
  // plain rename can move it there and back.
  const std::string base = folder.filename().string();
  return folder.parent_path() / ("." + base + "." + std::string(entry) + ".hold");
}

std::expected<void, std::string> rollback_rename(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  return {};
}

// Fills the entries `pack`, `schema`, `book.json` and `git`, the names restore_pack_rollback reads
// back. The first failure stops the filling and leaves a partial folder, which the caller does not
// mark as present.
std::expected<void, std::string> fill_rollback(const stdfs::path& root, const InstallRecord& record,
                                               const stdfs::path& folder) {
  auto relative = pack_directory(root.string(), record.name);
  if (!relative) return std::unexpected(relative.error());
  if (auto copied = snapshot_tree(root / *relative, folder / "pack", copy_pack_tree); !copied) return copied;
  if (auto copied = snapshot_tree(pack_extension_folder(root, record.bound_prefix), folder / "schema", copy_pack_tree);
      !copied) {
    return copied;
  }
  const auto book = pack_book_path(root, record.id);
  if (rollback_is_file(book)) {
    if (auto copied = rollback_copy_file(book, folder / "book.json"); !copied) return copied;
  }
  return snapshot_tree(pack_git_dir(root, record.id), folder / "git", rollback_copy_git_tree);
}

}  // namespace

// The id becomes a path segment as it is, so it has to pass validate_pack_id_segment first, as the
// three operations below make sure.
stdfs::path pack_rollback_dir(const stdfs::path& module_root, std::string_view id) {
  return module_root / ".kavro/pack-rollback" / std::string(id);
}

std::expected<void, std::string> hold_pack_rollback(const stdfs::path& module_root, const InstallRecord& record) {
  if (auto valid = validate_pack_id_segment(record.id); !valid) return valid;
  const auto folder = pack_rollback_dir(module_root, record.id);
  if (auto checked = check_unit_path(module_root, folder, kRollbackSymlink); !checked) return checked;
  // Both names in use would mean two histories for one entry, and the rename below could not keep
  // both. This is checked for both entries before the first one moves.
  for (auto entry : kRetiredEntries) {
    if (rollback_entry_exists(folder / entry) && rollback_entry_exists(retired_hold_path(folder, entry))) {
      return std::unexpected(std::string(kRetiredHistoryHeld));
    }
  }
  std::vector<std::pair<stdfs::path, std::string_view>> held;
  for (auto entry : kRetiredEntries) {
    if (!rollback_entry_exists(folder / entry)) continue;
    if (auto moved = rollback_rename(folder / entry, retired_hold_path(folder, entry)); !moved) return moved;
    held.emplace_back(retired_hold_path(folder, entry), entry);
  }
  if (auto removed = remove_unit_tree(module_root, folder, kRollbackSymlink); !removed) return removed;
  if (auto made = detail::make_directories(folder); !made) return made;
  // The result is kept, not returned at once, because the retired entries have to be moved back
  // first.
  auto filled = fill_rollback(module_root, record, folder);
  // The retired history goes back whatever the copies did, so a failed hold
  // never strands it under its hold name.
  for (const auto& [hold, entry] : held) {
    // An error from the copies takes precedence; a failed move is reported only when the filling
    // went well.
    if (auto moved = rollback_rename(hold, folder / entry); !moved && filled) filled = moved;
  }
  if (!filled) return filled;
  auto lock = pack_lock_path(module_root);
  if (!lock) return std::unexpected(lock.error());
  if (rollback_is_file(*lock)) {
    if (auto copied = rollback_copy_file(*lock, folder / "pack-lock.json"); !copied) return copied;
  }
  // Has to stay the last step: a hold that stops earlier leaves a folder without `present`, which
  // a restore refuses.
  return rollback_write_marker(folder / "present");
}

std::expected<void, std::string> restore_pack_rollback(const stdfs::path& module_root, std::string_view id) {
  if (auto valid = validate_pack_id_segment(id); !valid) return valid;
  const auto folder = pack_rollback_dir(module_root, id);
  if (auto checked = check_unit_path(module_root, folder, kRollbackSymlink); !checked) return checked;
  if (!rollback_is_file(folder / "present")) return std::unexpected(std::string(kRollbackMissing));
  auto book_text = detail::read_whole_file(folder / "book.json");
  if (!book_text) return std::unexpected(book_text.error());
  // The folder name and the prefix come from the snapshot's own book, not the live one, which the
  // failed action may have rewritten. Reading and parsing it comes before the first live change,
  // so an unreadable book leaves the module as it was.
  auto record = parse_install_record(*book_text);
  if (!record) return std::unexpected(record.error());
  auto relative = pack_directory(module_root.string(), record->name);
  if (!relative) return std::unexpected(relative.error());
  if (auto put = restore_tree(module_root, folder / "pack", module_root / *relative, copy_pack_tree); !put) return put;
  if (auto put = restore_tree(module_root, folder / "schema", pack_extension_folder(module_root, record->bound_prefix),
                              copy_pack_tree);
      !put) {
    return put;
  }
  const auto book = pack_book_path(module_root, id);
  if (auto made = detail::make_directories(book.parent_path()); !made) return made;
  if (auto checked = check_unit_path(module_root, book, kRollbackSymlink); !checked) return checked;
  if (auto copied = rollback_copy_file(folder / "book.json", book); !copied) return copied;
  if (auto put = restore_tree(module_root, folder / "git", pack_git_dir(module_root, id), rollback_copy_git_tree);
      !put) {
    return put;
  }
  // Read into memory because the clearing below deletes the file. No value means the hold found no
  // lock, which differs from an empty string, the content of an empty lock file.
  std::optional<std::string> saved_lock;
  if (rollback_is_file(folder / "pack-lock.json")) {
    auto bytes = detail::read_whole_file(folder / "pack-lock.json");
    if (!bytes) return std::unexpected(bytes.error());
    saved_lock = std::move(*bytes);
  }
  if (auto cleared = clear_pack_rollback(module_root, folder); !cleared) return cleared;
  return put_back_pack_lock(module_root, saved_lock);
}

// Does not ask for `present`, so what an unfinished hold left behind is cleared too.
std::expected<void, std::string> discard_pack_rollback(const stdfs::path& module_root, std::string_view id) {
  if (auto valid = validate_pack_id_segment(id); !valid) return valid;
  const auto folder = pack_rollback_dir(module_root, id);
  if (auto checked = check_unit_path(module_root, folder, kRollbackSymlink); !checked) return checked;
  return clear_pack_rollback(module_root, folder);
}

}  // namespace kavro::pack
