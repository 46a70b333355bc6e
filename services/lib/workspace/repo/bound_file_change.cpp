/*
 * Both operations follow one pattern: look at the entry, refuse anything but a regular file,
 * change the directory entry, then sync the directory so the change survives a crash. The status
 * arrives in two layers: an error means the name could not be inspected, an empty optional that
 * nothing has it. A missing file is an error for a move but an ordinary false for a delete.
 */
#include "repo/bound_file_change.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace kavro::repo {

std::expected<std::uint64_t, RepoCommitError> move_bound_repo_file(const fs::DirFd& from_dir,
                                                                   std::string_view from_name, const fs::DirFd& to_dir,
                                                                   std::string_view to_name, std::string_view from_path,
                                                                   std::string_view to_path, bool same_directory) {
  auto status = fs::status_at(from_dir, from_name);
  if (!status) return std::unexpected(RepoCommitError::io("inspect bound repo move source", status.error()));
  if (!status->has_value()) return std::unexpected(RepoCommitError::source_missing(std::string(from_path)));
  if (!S_ISREG((*status)->st_mode)) {
    return std::unexpected(RepoCommitError::invalid_name("only regular files can be moved"));
  }
  // A negative st_size would wrap to a huge unsigned number in the cast, so it counts as 0.
  const std::uint64_t size = (*status)->st_size < 0 ? 0 : static_cast<std::uint64_t>((*status)->st_size);

  if (auto renamed = fs::rename_no_replace_at(from_dir, from_name, to_dir, to_name); !renamed) {
    const int number = renamed.error().os_error;
    // All three mean that the target name is occupied, by a file or a folder, so the caller gets
    // one answer.
    if (number == EEXIST || number == ENOTEMPTY || number == EISDIR) {
      return std::unexpected(RepoCommitError::already_exists(std::string(to_path)));
    }
    // The kernel or file system cannot do a no-replace rename. Checking for the name and then
    // renaming plainly would leave a gap in which another writer's file could be overwritten, so
    // the move stops here.
    if (number == EINVAL || number == EOPNOTSUPP || number == ENOSYS) {
      return std::unexpected(RepoCommitError::atomic_no_replace_unavailable(std::string(to_path), renamed.error()));
    }
    return std::unexpected(RepoCommitError::io("move bound repo file without replacement", renamed.error()));
  }
  // Destination first: once it is durable the file cannot be lost, at
  // worst it shows under both names after a crash.
  if (auto synced = fs::sync_directory(to_dir); !synced) {
    return std::unexpected(RepoCommitError::move_unknown(std::string(from_path), std::string(to_path), synced.error()));
  }
  // One sync covers both names when they share a directory. The flag is taken from the caller as
  // given: passing true for two different directories would leave the removal of the old name
  // unsynced.
  if (!same_directory) {
    if (auto synced = fs::sync_directory(from_dir); !synced) {
      return std::unexpected(
          RepoCommitError::move_unknown(std::string(from_path), std::string(to_path), synced.error()));
    }
  }
  return size;
}

std::expected<bool, RepoCommitError> delete_bound_repo_file(const fs::DirFd& dir, std::string_view name,
                                                            std::string_view path) {
  auto status = fs::status_at(dir, name);
  if (!status) return std::unexpected(RepoCommitError::io("inspect bound repo deletion", status.error()));
  if (!status->has_value()) return false;
  if (!S_ISREG((*status)->st_mode)) {
    return std::unexpected(RepoCommitError::invalid_name("only regular files can be deleted"));
  }
  if (auto removed = fs::remove_file_at(dir, name); !removed) {
    // Another process removed the file after the inspection. This call changed nothing, so it
    // reports false and skips the sync.
    if (removed.error().os_error == ENOENT) return false;
    return std::unexpected(RepoCommitError::io("delete bound repo file", removed.error()));
  }
  if (auto synced = fs::sync_directory(dir); !synced) {
    return std::unexpected(RepoCommitError::delete_unknown(std::string(path), synced.error()));
  }
  return true;
}

}  // namespace kavro::repo
