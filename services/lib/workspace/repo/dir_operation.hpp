#pragma once
// Carrying out a confirmed folder delete or move from a freshly walked
// inventory: exactly the inventory's entries are visited; before each step
// the caller's grants are proven again and the entry is checked against its
// recorded status; every change is synced before the next; the first
// refusal stops it. No locks, no rollback: concurrent change is detected
// (stale_revision, already_exists) and a stopped operation says how far it
// got. The database projection is left to the watcher.

#include <sys/stat.h>

#include <expected>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fs/dir_fd.hpp"
#include "repo/dir_error_code.hpp"
#include "repo/dir_inventory.hpp"
#include "repo/dir_operation_report.hpp"
#include "request/request_session.hpp"

namespace kavro::repo {

// Destination directories this move made, with their status right after
// they were made durable: later steps only enter the directories they made.
using CreatedDirectories = std::map<std::string, struct stat>;

// The open parent of `entry` once the parent (when it is in the inventory:
// device, inode, mode) and the entry (a directory: device, inode, mode; a
// file: everything stat_identity_equal compares) are still the recorded
// ones. kInvalidPath for a path that does not split; the codes of
// open_repo_directory; kUnavailable when the parent's status fails;
// kStaleRevision for any difference or a vanished entry.
[[nodiscard]] std::expected<fs::SharedDirFd, RepoErrorCode> verify_inventory_entry(const fs::SharedDirFd& root,
                                                                                   const DirectoryInventory& inventory,
                                                                                   const InventoryEntry& entry);

// open_repo_directory, and for a directory this move created the same
// device, inode and mode as recorded (kUnavailable when its status fails,
// kStaleRevision on a difference).
[[nodiscard]] std::expected<fs::SharedDirFd, RepoErrorCode> open_verified_directory(const fs::SharedDirFd& root,
                                                                                    std::string_view path,
                                                                                    const CreatedDirectories& created);

// Deletes (no destination) or moves the inventory's folder. Moves first
// create the destination directories (mode 0700 until set to the source's
// permission bits), then delete or move the files in path order without
// replacing anything, then remove the source directories children first.
// A refusal before any change is the error; after one, a partial report; a
// failed sync after a change, a report in state unknown.
[[nodiscard]] boost::asio::awaitable<std::expected<DirectoryOperationReport, RepoErrorCode>> apply_directory_operation(
    const DirectoryInventory& inventory, fs::SharedDirFd root, const request::RequestSession& session,
    std::optional<std::string> destination);

}  // namespace kavro::repo
