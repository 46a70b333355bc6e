#pragma once
// The working tree of one module as the refresh touches it: every tree path
// is opened from the module root's descriptor one component at a time, and a
// symbolic link anywhere on the way (not only at the last component) ends
// the operation with "{} is a symbolic link; refusing to refresh through
// it". So a linked folder inside the module can never carry a read, a
// write, a listing or a removal outside the module root.
//
// Paths handed in are tree paths relative to the root; messages name the
// full path (the root joined with the tree path).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "module_refresh/refresh_error.hpp"

namespace kavro::module_refresh {

class WorkingTree {
 public:
  // Opens the module root (created with its missing ancestors when absent).
  // The root itself must not be a symbolic link.
  [[nodiscard]] static std::expected<WorkingTree, RefreshError> open(const std::filesystem::path& root);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path full_path(std::string_view tree_path) const;

  // The whole file, or nothing when no entry exists at the path (or a folder
  // on the way is missing). "{} is not a regular file" for a folder or other
  // kind; "inspect {}" / "read {}" over the system error.
  [[nodiscard]] std::expected<std::optional<std::string>, RefreshError> read_tree_file(
      std::string_view tree_path) const;

  // Permission bits (mode & 0777) of a file or folder; "" is the root.
  // "inspect {}" when it cannot be examined or does not exist.
  [[nodiscard]] std::expected<mode_t, RefreshError> tree_file_mode(std::string_view tree_path) const;

  // A regular file is at the path; any failure to find one is false.
  [[nodiscard]] bool is_regular_file(std::string_view tree_path) const;

  // Replaces the file atomically, creating missing folders (0777 before the
  // umask; "create {}" with the parent). An existing file keeps its
  // permission bits, a new one gets 0644.
  [[nodiscard]] std::expected<void, RefreshError> write_tree_file(std::string_view tree_path,
                                                                  std::string_view bytes) const;

  // The same with `mode` for the file, narrowed by the existing file's bits
  // so a write never widens them; when the immediate parent folder had to be
  // created and `set_directory_mode` is set, it gets exactly `directory_mode`
  // ("keep directory mode on {}").
  [[nodiscard]] std::expected<void, RefreshError> write_tree_file_with_mode(std::string_view tree_path,
                                                                            std::string_view bytes, mode_t mode,
                                                                            bool set_directory_mode,
                                                                            mode_t directory_mode) const;

  // Deletes the file ("remove {}"), then every folder above it that became
  // empty, up to but not including the root; a folder that cannot be
  // removed ends the pruning silently.
  [[nodiscard]] std::expected<void, RefreshError> remove_and_prune(std::string_view tree_path) const;

  // Deletes the file alone ("remove {}"); folders it empties stay.
  [[nodiscard]] std::expected<void, RefreshError> remove_tree_file(std::string_view tree_path) const;

  // Appends the paths (relative to the root, raw bytes) of the regular files
  // below the folder, depth first in directory order, unsorted. A missing
  // folder adds nothing; links and other kinds inside are not listed.
  // "read {}" / "inspect {}" over the system error.
  [[nodiscard]] std::expected<void, RefreshError> collect_regular_files(std::string_view tree_directory,
                                                                        std::vector<std::string>& out) const;

 private:
  WorkingTree(std::filesystem::path root, fs::DirFd dir) : root_(std::move(root)), dir_(std::move(dir)) {}
  [[nodiscard]] std::expected<void, RefreshError> remove_file(std::string_view tree_path, bool prune) const;
  [[nodiscard]] std::expected<void, RefreshError> write_entry(std::string_view tree_path, std::string_view bytes,
                                                              std::optional<mode_t> mode, bool set_directory_mode,
                                                              mode_t directory_mode) const;

  std::filesystem::path root_;
  fs::DirFd dir_;
};

}  // namespace kavro::module_refresh
