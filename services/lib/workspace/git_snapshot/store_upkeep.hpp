#pragma once
// Keeping the watcher's private git store to what the projection needs: what
// a failed import left behind is removed, and once the store has grown well
// past what the acknowledged tree holds, every object that tree does not
// reach (the blobs of deleted and overwritten files, trees of earlier
// captures) is dropped, packed or loose. Everything here blocks, and runs
// only between captures of the store: a capture's objects are reachable from
// nothing until its tree is acknowledged.

#include <cstdint>
#include <expected>
#include <string>

#include "fs/dir_fd.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// The least growth of a store that is worth a repack.
inline constexpr std::uint64_t kStorePruneFloor = std::uint64_t{8} << 20;

// Removes the temporary files an import or a repack that did not finish left
// in the store's pack folder (git names them tmp_* and .tmp-*): a failed
// import's partial pack stays there otherwise, for good. Io "sweep private
// Git store" when the folder cannot be read or an entry removed.
[[nodiscard]] std::expected<void, repo::RepoCommitError> sweep_import_leftovers(const GitCommandRoot& root);

// A capture of a store under way in this process, from its start until it
// is dropped. Captures of one store may overlap (a module's full pass and a
// pass by path beside it): each writes its own temporary pack, so only a
// capture that starts while no other of the same store runs sweeps what an
// earlier import left. Move-only.
class StoreCapture {
 public:
  StoreCapture(StoreCapture&& other) noexcept;
  StoreCapture& operator=(StoreCapture&&) = delete;
  StoreCapture(const StoreCapture&) = delete;
  StoreCapture& operator=(const StoreCapture&) = delete;
  ~StoreCapture();

 private:
  friend std::expected<StoreCapture, repo::RepoCommitError> begin_store_capture(const GitCommandRoot& root);
  StoreCapture(std::uint64_t device, std::uint64_t inode) : device_(device), inode_(inode), held_(true) {}
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool held_ = false;
};

// Counts a capture of the root's store as under way, sweeping the store's
// import leftovers first when it is the only one. Io "sweep private Git
// store" as sweep_import_leftovers, or when the store cannot be inspected.
[[nodiscard]] std::expected<StoreCapture, repo::RepoCommitError> begin_store_capture(const GitCommandRoot& root);

// The bytes the store holds: loose objects, packs and garbage.
[[nodiscard]] std::expected<std::uint64_t, repo::RepoCommitError> store_bytes(const GitCommandRoot& root);

// Drops every object `tree` does not reach, then gives the store's size.
[[nodiscard]] std::expected<std::uint64_t, repo::RepoCommitError> prune_store_to_tree(const GitCommandRoot& root,
                                                                                      const std::string& tree);

// After a pass acknowledged `tree`: prunes the store under `module_root` to
// it once the store has grown, since its last prune (its size then is kept
// in the store beside the objects), by more than `floor` and by more than
// half of what it held then. So what the module no longer holds stays
// bounded, and a large store is not repacked for every few files written.
// True when it pruned.
[[nodiscard]] std::expected<bool, repo::RepoCommitError> keep_store_to_tree(const fs::DirFd& module_root,
                                                                            const std::string& tree,
                                                                            std::uint64_t floor = kStorePruneFloor);

}  // namespace kavro::git_snapshot
