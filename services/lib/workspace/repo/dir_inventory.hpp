#pragma once
// DirectoryInventory: the exact, bounded list of a folder's subdirectories
// and regular files with the status each had when it was read. Its revision
// (a SHA-256 over the list) is what a person confirms before a folder is
// deleted or moved, and the entries are what every step of the operation is
// checked against. Pure computation; the walk that fills it is in dir_walk.

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::repo {

struct InventoryEntry {
  std::string path;       // repository-relative, no leading '/', no trailing '/'
  struct stat status {};  // taken without following a link
};

struct DirectoryInventory {
  std::string path;  // the operand directory as given
  // Regular files anywhere below the operand, ascending by path bytes.
  std::vector<InventoryEntry> files;
  // The operand and every directory below it, ascending by path bytes: a
  // directory comes before all of its descendants, so the reverse order
  // visits children before their parents.
  std::map<std::string, InventoryEntry> directories;
};

// The revision: 64 lower-case hex digits. Device, inode, mode, size and the
// modification and change times of every entry take part, access time, link
// count and ownership do not: reading a file keeps the revision, any edit,
// chmod, rename or added or removed entry changes it.
[[nodiscard]] std::string directory_inventory_digest(const DirectoryInventory& inventory);

// `path` (the operand or below it) moved onto `new_prefix`: docs/a/x/y.md of
// the inventory of docs/a onto archive/b is archive/b/x/y.md.
[[nodiscard]] std::string inventory_entry_path(const DirectoryInventory& inventory, std::string_view path,
                                               std::string_view new_prefix);

// Same device, inode, mode, size, modification and change time (seconds and
// nanoseconds): the entry is the one that was recorded, unchanged.
[[nodiscard]] bool stat_identity_equal(const struct stat& a, const struct stat& b);

}  // namespace kavro::repo
