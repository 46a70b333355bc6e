#pragma once
// The pack action lock of a module (an advisory lock on .kavro/packs.lock
// under its root), shared by pack actions and Web App builds across
// processes, and the snapshot of installed packs a build takes under it: the
// list is read while no pack action rewrites it, and the lock is let go
// before the build goes on.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/install_record.hpp"

namespace kavro::module_web_app {

inline constexpr std::string_view kPackActionBusy = "another pack action is already running in this module";
inline constexpr std::chrono::seconds kPackSnapshotWait{30};

// An exclusive lock on an open .kavro/packs.lock; closing the file lets go.
class PackActionLock {
 public:
  explicit PackActionLock(int fd) : fd_(fd) {}
  PackActionLock(PackActionLock&& other) noexcept;
  PackActionLock& operator=(PackActionLock&&) = delete;
  PackActionLock(const PackActionLock&) = delete;
  PackActionLock& operator=(const PackActionLock&) = delete;
  ~PackActionLock();

 private:
  int fd_ = -1;
};

// Creates .kavro and the lock file when missing. With a zero wait a held
// lock is refused at once; otherwise it is tried until the deadline (the
// attempts never block, so a wait given up holds nothing). Fails with the
// system error's text or kPackActionBusy.
[[nodiscard]] std::expected<PackActionLock, std::string> acquire_pack_action_lock(
    const std::filesystem::path& module_root, std::chrono::nanoseconds wait);

// Every installed pack with a non-empty id, in listing order, read under the
// lock (waited for at most kPackSnapshotWait). Blocks the calling thread.
[[nodiscard]] std::expected<std::vector<pack::InstallRecord>, std::string> installed_packs_snapshot(
    const std::filesystem::path& module_root);

}  // namespace kavro::module_web_app
