#pragma once
// Generations of a local S1 root: generations/<release id> holds the
// release's descriptor.json and exactly its outputs, all private. A
// generation is trusted only once re-read from disk and found byte for byte
// as its release prescribes; generations are only ever added, and a root
// advances by replacing active.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deployment/deployment_errors.hpp"
#include "deployment/local_target.hpp"
#include "deployment/release_descriptor.hpp"
#include "fs/file_fd.hpp"

namespace kavro::deployment {

struct ActiveAbsent {
  friend bool operator==(const ActiveAbsent&, const ActiveAbsent&) = default;
};
struct ActivePresent {
  ReleaseDescriptor descriptor;
  std::vector<std::string> passed_readiness;
  friend bool operator==(const ActivePresent&, const ActivePresent&) = default;
};
using ActiveObservation = std::variant<ActiveAbsent, ActivePresent>;

struct AdvanceUnchanged {
  std::string release_id;
  std::uint64_t generation = 0;
  friend bool operator==(const AdvanceUnchanged&, const AdvanceUnchanged&) = default;
};
struct AdvanceAdvanced {
  std::string release_id;
  std::string prior_release_id;
  std::uint64_t generation = 0;
  friend bool operator==(const AdvanceAdvanced&, const AdvanceAdvanced&) = default;
};
using AdvanceOutcome = std::variant<AdvanceUnchanged, AdvanceAdvanced>;

// The active release held under the lock that proved it.
struct ActiveReleaseCheck {
  ActiveBinding binding;
  std::string release_id;
  PlacementLock lock;
};

// The generation of `release` holds exactly its descriptor and outputs, all
// private, within `limits`.
[[nodiscard]] std::expected<void, DeploymentError> verify_generation(const std::filesystem::path& root,
                                                                     const ReleaseDescriptor& release,
                                                                     const GenerationLimits& limits);

// Publishes the generation when nothing is there; otherwise requires the
// stored release to equal the prepared one and verifies it.
[[nodiscard]] std::expected<void, DeploymentError> ensure_generation(const std::filesystem::path& root,
                                                                     const PreparedRelease& release,
                                                                     const GenerationLimits& limits);

// What active.json names, read back and verified. The caller holds the lock.
[[nodiscard]] std::expected<ActiveObservation, DeploymentError> observe_active(const LocalS1Target& target);

// The observed descriptor when it is a version of the same module (identity,
// parent and readiness equal); release ids are not compared.
[[nodiscard]] std::optional<ReleaseDescriptor> matching_observation(const ActiveObservation& observation,
                                                                    const ReleaseDescriptor& release);

// Moves a placed root to `release` under its lock: Unchanged when it is
// already active, else a proven generation and a binding one higher.
[[nodiscard]] std::expected<AdvanceOutcome, DeploymentError> advance_local_target(const std::filesystem::path& root,
                                                                                  const PreparedRelease& release,
                                                                                  const GenerationLimits& limits);

// Proves `release` is the active one and hands over the lock that proved it.
[[nodiscard]] std::expected<ActiveReleaseCheck, DeploymentError> check_active_release(const LocalS1Target& target,
                                                                                      const ReleaseDescriptor& release);

}  // namespace kavro::deployment
