#pragma once
// File operations relative to an open directory descriptor: nothing here
// follows a symbolic link in a name it is given, names are single path
// components, and new files are created exclusively. This is the base of the
// project's one safe file layer.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/fs_error.hpp"

namespace kavro::fs {

// An owned open directory.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory handle shared by the steps of one operation (a listing queue,
// a temporary file and its parent); closed when the last holder lets go.
using SharedDirFd = std::shared_ptr<const DirFd>;

// Opens a directory by path; a symbolic link as the last component is
// refused (ELOOP/ENOTDIR), earlier components are the caller's choice.
[[nodiscard]] std::expected<DirFd, Error> open_directory(const std::filesystem::path& path);

// Opens the child directory `name` of `dir` without following a link.
[[nodiscard]] std::expected<DirFd, Error> open_directory_at(const DirFd& dir, std::string_view name);

// The entry's own status (a link is not followed), nothing when it does not
// exist, an error otherwise.
[[nodiscard]] std::expected<std::optional<struct stat>, Error> status_at(const DirFd& dir, std::string_view name);

// Creates the child directory `name` and opens it; its mode is then set to
// exactly `mode`, so the process umask cannot widen or narrow it. With
// `exist_ok` an existing directory (not a link) is opened and set alike.
[[nodiscard]] std::expected<DirFd, Error> make_directory_at(const DirFd& dir, std::string_view name, mode_t mode,
                                                            bool exist_ok = false);

// mkdirat alone: `mode` is narrowed by the umask and an existing entry is
// EEXIST (the caller decides; open_directory_at then refuses a link or file).
[[nodiscard]] std::expected<void, Error> create_directory_at(const DirFd& dir, std::string_view name, mode_t mode);

// Creates `name` exclusively (failing on any existing entry, links included)
// with `mode` (narrowed by the umask), writes all bytes, fsyncs and closes.
// A write that accepts no bytes is "failed to write whole buffer".
[[nodiscard]] std::expected<void, Error> write_new_file_at(const DirFd& dir, std::string_view name,
                                                           std::string_view bytes, mode_t mode = 0600);

// fsync of the directory itself.
[[nodiscard]] std::expected<void, Error> sync_directory(const DirFd& dir);

// fsync of `dir` and every directory below it, children before parents
// (files are not synced again). Links are not followed.
[[nodiscard]] std::expected<void, Error> sync_tree(const DirFd& dir);

// renameat2 with RENAME_NOREPLACE: an existing `to_name` makes it fail
// (EEXIST) instead of being replaced.
[[nodiscard]] std::expected<void, Error> rename_no_replace_at(const DirFd& from_dir, std::string_view from_name,
                                                              const DirFd& to_dir, std::string_view to_name);

// Removes `name` and, for a directory, everything below it, never following
// a link. A missing entry is success.
[[nodiscard]] std::expected<void, Error> remove_tree_at(const DirFd& dir, std::string_view name);

// renameat2 within or across directory handles: kReplace swaps an existing
// `to_name` atomically, kNoReplace fails with EEXIST instead of touching it.
enum class RenameMode { kReplace, kNoReplace };
[[nodiscard]] std::expected<void, Error> rename_at(const DirFd& from_dir, std::string_view from_name,
                                                   const DirFd& to_dir, std::string_view to_name, RenameMode mode);

// Removes the non-directory entry `name` (a link is removed, not followed).
// A missing name is an error (ENOENT); callers that accept it check for it.
[[nodiscard]] std::expected<void, Error> remove_file_at(const DirFd& dir, std::string_view name);

// Removes the empty directory `name` (unlinkat with AT_REMOVEDIR): ENOENT
// when it is gone, ENOTEMPTY/EEXIST when something is in it, ENOTDIR for a
// link or file.
[[nodiscard]] std::expected<void, Error> remove_directory_at(const DirFd& dir, std::string_view name);

// The status of the open directory itself (fstat).
[[nodiscard]] std::expected<struct stat, Error> directory_status(const DirFd& dir);

// fchmod of the open directory: the mode lands on the directory the handle
// holds, never on something swapped in under its name.
[[nodiscard]] std::expected<void, Error> set_directory_mode(const DirFd& dir, mode_t mode);

// Opening a path one component at a time, never following a link anywhere:
// from "/" for an absolute path, from the working directory otherwise.
struct PathOpenError {
  enum class Stage {
    kOrigin,           // "/" or "." could not be opened
    kComponent,        // a component is missing, a link or not a directory
    kParentTraversal,  // the path holds ".."; nothing was opened past it
  };
  Stage stage;
  Error error;
};
// Repeated '/' and "." components are skipped; ".." is refused.
[[nodiscard]] std::expected<DirFd, PathOpenError> open_path_nofollow(const std::filesystem::path& path);

// The names in `dir` except "." and "..", read through a fresh descriptor of
// the same directory so the caller's handle keeps its position. kOpen: the
// fresh descriptor could not be had; kRead: reading an entry failed.
struct ListNamesError {
  enum class Stage { kOpen, kRead };
  Stage stage;
  Error error;
};
[[nodiscard]] std::expected<std::vector<std::string>, ListNamesError> list_names(const DirFd& dir);

}  // namespace kavro::fs
