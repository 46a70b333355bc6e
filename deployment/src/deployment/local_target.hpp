#pragma once
// A local S1 root: one placed module instance on local disk. It records the
// exact instance it belongs to (boundary.json, written once), the generation
// in force (active.json, replaced by one rename), the lock every writer
// holds (placement.lock) and the generations themselves. Writers hold the
// lock for the whole of a change; readers take none.
//
// open_placement_lock, acquire_placement and everything that takes the lock
// wait for it: call them on a blocking thread, never on an I/O loop. A caller
// that locks several roots takes them in ascending module id order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "deployment/deployment_errors.hpp"
#include "deployment/release_descriptor.hpp"
#include "fs/file_fd.hpp"

namespace kavro::deployment {

struct BoundaryFile {
  std::uint32_t schema = 1;
  std::string module_id;
  std::string parent;
  std::string incarnation;
  std::string stage;
  std::string boundary_id;
  friend bool operator==(const BoundaryFile&, const BoundaryFile&) = default;
};

struct ActiveBinding {
  std::uint32_t schema = 1;
  std::string module_id;
  std::string incarnation;
  std::string stage;
  std::uint64_t generation = 0;
  std::string release_id;
  friend bool operator==(const ActiveBinding&, const ActiveBinding&) = default;
};

struct GenerationLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
};

// The limits the root placement uses: 512 files, 16 MiB each, 64 MiB in all.
inline constexpr GenerationLimits kRootGenerationLimits{512, 16ull << 20, 64ull << 20};

struct LocalS1Target {
  std::filesystem::path root;
  BoundaryFile boundary;
  GenerationLimits limits;
  // Once set, nothing may create or replace a generation through it.
  bool activated = false;
};

// The locked placement.lock of one root; the lock goes with it. A process
// holds a root's lock once at a time: a second lock of the same file would
// wait for the first, for ever when one caller holds both, so it is refused.
class PlacementLock {
 public:
  PlacementLock() = default;
  PlacementLock(PlacementLock&& other) noexcept;
  PlacementLock& operator=(PlacementLock&& other) noexcept;
  PlacementLock(const PlacementLock&) = delete;
  PlacementLock& operator=(const PlacementLock&) = delete;
  ~PlacementLock();

  [[nodiscard]] bool held() const { return file_.valid(); }

 private:
  friend std::expected<PlacementLock, DeploymentError> open_placement_lock(const std::filesystem::path& lock_path);
  PlacementLock(fs::FileFd file, std::uint64_t device, std::uint64_t inode)
      : file_(std::move(file)), device_(device), inode_(inode) {}
  void release();

  fs::FileFd file_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// The verified boundary and the locked placement.lock; closing it unlocks.
struct PlacementGuard {
  BoundaryFile boundary;
  PlacementLock lock;
};

// Compact JSON in field order, no trailing newline.
[[nodiscard]] std::string encode_boundary(const BoundaryFile& boundary);
[[nodiscard]] std::string encode_active_binding(const ActiveBinding& binding);
// Strict: exactly the six members (or the six values as an array), numbers
// in range, nothing after the value; Json otherwise.
[[nodiscard]] std::expected<BoundaryFile, DeploymentError> parse_boundary(std::string_view bytes);
[[nodiscard]] std::expected<ActiveBinding, DeploymentError> parse_active_binding(std::string_view bytes);

// Refused "invalid local S1 boundary facts" unless schema 1, identifiers of
// 1-64 bytes [a-z][a-z0-9_-]*, a UUID incarnation and a boundary id of 1-512
// bytes without control characters.
[[nodiscard]] std::expected<void, DeploymentError> validate_boundary_facts(const BoundaryFile& boundary);

// Nothing when active.json is absent; Refused "invalid or stale local S1
// active binding" when it does not fit the boundary.
[[nodiscard]] std::expected<std::optional<ActiveBinding>, DeploymentError> read_active_binding(
    const std::filesystem::path& root, const BoundaryFile& boundary);

// Replaces active.json through a private temporary file and one rename.
[[nodiscard]] std::expected<void, DeploymentError> write_active_binding(const std::filesystem::path& root,
                                                                        const ActiveBinding& binding);

// <root>/generations/<release id> of the active generation, or nothing when
// there is no boundary or no binding. Takes no lock and checks no directory.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, DeploymentError> read_local_boundary(
    const std::filesystem::path& root);

[[nodiscard]] std::filesystem::path generation_dir(const std::filesystem::path& root, std::string_view name);

// The active generation holds `served` as a regular file (links followed).
[[nodiscard]] bool has_servable_generation(const std::filesystem::path& root, std::string_view served);

// Layout, privacy and boundary facts, and the boundary equal to `expected`.
[[nodiscard]] std::expected<void, DeploymentError> verify_local_root(const std::filesystem::path& root,
                                                                     const BoundaryFile& expected);

// Stages the root beside its final place and renames it there; leaves
// nothing behind on failure. The root's parent must be a private directory.
[[nodiscard]] std::expected<void, DeploymentError> create_local_root(const std::filesystem::path& root,
                                                                     const BoundaryFile& boundary);

// Opens (creating 0600) and exclusively locks the lock file, waiting for
// another process that holds it. Refused "placement lock is not exact and
// privately owned", or "placement lock is already held by this process".
[[nodiscard]] std::expected<PlacementLock, DeploymentError> open_placement_lock(const std::filesystem::path& lock_path);

// Locks the target's root, verifies it against the target's boundary and
// checks that the release is this module's under this parent.
[[nodiscard]] std::expected<PlacementGuard, DeploymentError> acquire_placement(const LocalS1Target& target,
                                                                               const PreparedRelease& release);

}  // namespace kavro::deployment
