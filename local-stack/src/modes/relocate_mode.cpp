/*
 * Moves the database folder from the module root into `.kavro`, or creates it there when no old
 * one exists. Presence, lock and content are checked before anything is changed, and the outcome
 * depends on which of the two places holds data. Data is moved by a rename and never merged: if
 * both places hold some, the call fails. Only empty directories are removed, and a successful run
 * ends with the new folder in place.
 */
#include "modes/relocate_mode.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace kavro::modes {
namespace {

namespace stdfs = std::filesystem;
using Outcome = std::expected<void, error::ContextError>;

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

error::ContextError with_cause(std::string message, int err) {
  return error::ContextError(std::move(message), {system_message(err)});
}

// A link at the last component is never followed: it is a present
// non-directory, whatever it points to.
std::expected<bool, error::ContextError> path_presence(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(with_cause(fmt::format("inspect {}", p.string()), errno));
}

// True at the first entry other than `.` and `..`, false for an empty directory. Anything that is
// not a directory, a link included, also counts as data, so it is not taken for an empty folder
// that may be removed.
std::expected<bool, error::ContextError> holds_database_bytes(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(with_cause(fmt::format("inspect {}", p.string()), errno));
  if (!S_ISDIR(st.st_mode)) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
  if (!dir) return std::unexpected(with_cause(fmt::format("read {}", p.string()), errno));
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // without this reset an old errno would pass for a read failure.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(error::ContextError(system_message(errno)));
      return false;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return true;
  }
}

// rmdir itself refuses a directory with entries, so a file that appears after the caller's
// emptiness check makes this fail instead of being deleted.
Outcome remove_empty_dir(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(with_cause(fmt::format("inspect {}", p.string()), errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(error::ContextError(fmt::format("{} is not an empty directory", p.string())));
  if (::rmdir(p.c_str()) != 0) return std::unexpected(with_cause(fmt::format("remove empty {}", p.string()), errno));
  return {};
}

// The storage engine holds a POSIX write lock on LOCK for as long as a
// server has the database open; it opens files by path, so moving the folder
// under a running server would break it.
Outcome refuse_while_in_use(const stdfs::path& dir) {
  const auto lock_path = dir / "LOCK";
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Without a LOCK file, or when `dir` is not a directory, there is no lock to find and the move
    // may go on.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(with_cause(fmt::format("inspect {}", lock_path.string()), errno));
  }
  // Start and length stay zero, which covers the whole file. F_GETLK only asks whether a write
  // lock would conflict and takes none, so a read-only descriptor is enough.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_GETLK, &probe);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(with_cause(fmt::format("inspect {}", lock_path.string()), err));
  // The kernel sets F_UNLCK when nothing conflicts; otherwise it fills `probe` with the
  // conflicting lock, which is where the process id below comes from.
  if (probe.l_type == F_UNLCK) return {};
  return std::unexpected(error::ContextError(
      fmt::format("the database in {} is in use (process {} holds its lock); stop the database server, then "
                  "relocate it; nothing was changed",
                  dir.string(), probe.l_pid)));
}

// Asks about the lock again right before the rename, since a server may have started after the
// caller's first check. A rename does not copy, so it fails if the two paths are on different file
// systems.
Outcome move_database_dir(const stdfs::path& from, const stdfs::path& to) {
  if (auto free = refuse_while_in_use(from); !free) return free;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(
        with_cause(fmt::format("move the database from {} to {}", from.string(), to.string()), errno));
  }
  return {};
}

Outcome create_dirs(const stdfs::path& p, std::string_view failure) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return std::unexpected(error::ContextError(std::string(failure), {ec.message()}));
  return {};
}

constexpr std::string_view kCreateNew = "create local SurrealDB rocksdb directory";

}  // namespace

Outcome relocate_rocksdb(const stdfs::path& module_root) {
  const auto old_dir = module_root / kRocksdbDirName;
  const auto metadata_dir = module_root / ".kavro";
  const auto new_dir = metadata_dir / kRocksdbDirName;

  auto old_present = path_presence(old_dir);
  if (!old_present) return std::unexpected(std::move(old_present.error()));
  // An already relocated database takes this path on later runs: create_directories accepts an
  // existing directory and leaves its contents alone.
  if (!*old_present) return create_dirs(new_dir, kCreateNew);
  // Before anything is made or removed, so a refusal leaves both places
  // exactly as they were.
  if (auto free = refuse_while_in_use(old_dir); !free) return free;

  auto new_present = path_presence(new_dir);
  if (!new_present) return std::unexpected(std::move(new_present.error()));
  if (!*new_present) {
    // The rename needs the parent folder to exist, but not `new_dir` itself.
    if (auto made = create_dirs(metadata_dir, "create .kavro for the local database"); !made) return made;
    if (auto moved = move_database_dir(old_dir, new_dir); !moved) return moved;
    return create_dirs(new_dir, kCreateNew);
  }

  auto old_data = holds_database_bytes(old_dir);
  if (!old_data) return std::unexpected(std::move(old_data.error()));
  auto new_data = holds_database_bytes(new_dir);
  if (!new_data) return std::unexpected(std::move(new_data.error()));
  if (*old_data && *new_data) {
    return std::unexpected(error::ContextError(fmt::format(
        "both {} and {} already hold database bytes; neither was changed", old_dir.string(), new_dir.string())));
  }
  if (*old_data) {
    if (auto removed = remove_empty_dir(new_dir); !removed) return removed;
    if (auto moved = move_database_dir(old_dir, new_dir); !moved) return moved;
    return create_dirs(new_dir, kCreateNew);
  }
  // The old folder is empty here, so it can go whether or not the new one holds data.
  if (auto removed = remove_empty_dir(old_dir); !removed) return removed;
  return create_dirs(new_dir, kCreateNew);
}

}  // namespace kavro::modes
