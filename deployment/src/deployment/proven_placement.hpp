#pragma once
// Placing a prepared release into a local S1 root by observe, act, observe:
// the outcome is classified from what was read back from disk, and only a
// proven serving target counts as success. The act only ever fills an empty
// target; moving a placed root on is advance_local_target.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "deployment/deployment_errors.hpp"
#include "deployment/generations.hpp"
#include "deployment/local_target.hpp"
#include "deployment/release_descriptor.hpp"

namespace kavro::deployment {

enum class RefusalReason : std::uint8_t {
  kBoundaryUnproved,
  kBindingMismatch,
  kInitialObservationUnavailable,
  kPriorUnproved,
};

enum class HoldReason : std::uint8_t {
  kTargetUnproved,
  kSuccessorObserved,
  kRestoreUnproved,
};

struct ServingTarget {
  std::string release;
  friend bool operator==(const ServingTarget&, const ServingTarget&) = default;
};
struct ServingPrior {
  std::string release;
  friend bool operator==(const ServingPrior&, const ServingPrior&) = default;
};
struct Held {
  HoldReason reason;
  std::optional<ActiveObservation> last_observed;
  friend bool operator==(const Held&, const Held&) = default;
};
struct RefusedBeforeEffect {
  RefusalReason reason;
  friend bool operator==(const RefusedBeforeEffect&, const RefusedBeforeEffect&) = default;
};
using PlacementTerminal = std::variant<ServingTarget, ServingPrior, Held, RefusedBeforeEffect>;

struct PlacementReceipt {
  std::optional<std::string> boundary_id;
  std::string module_id;
  std::string target;
  std::optional<std::string> prior;
  PlacementTerminal terminal;
};

// RefusedBeforeEffect { reason: BoundaryUnproved }, ServingPrior { release:
// ReleaseId("…") }, Held { reason: …, last_observed: Some(Absent) }.
[[nodiscard]] std::string debug_text(const PlacementTerminal& terminal);
[[nodiscard]] std::string debug_text(const ActiveObservation& observation);
// PlacementReceipt { boundary_id: Some("…"), module_id: "…", target:
// ReleaseId("…"), prior: None, terminal: … }
[[nodiscard]] std::string debug_text(const PlacementReceipt& receipt);
[[nodiscard]] std::string_view reason_name(RefusalReason reason);
[[nodiscard]] std::string_view reason_name(HoldReason reason);

// One placement attempt under the target's lock; never fails as such, every
// outcome is a terminal of the receipt.
[[nodiscard]] PlacementReceipt run_placement_attempt(const LocalS1Target& target, const PreparedRelease& release);

// Publishes generation 1 of `release` and binds it; only into a target that
// is not activated and observed empty (before and again now).
[[nodiscard]] std::expected<void, DeploymentError> place_initial_generation(const LocalS1Target& target,
                                                                            const PreparedRelease& release,
                                                                            const ActiveObservation& observation);

// Something is at `root` (links followed).
[[nodiscard]] bool local_root_present(const std::filesystem::path& root);

// Creates the root when nothing is there (another creator winning the race is
// fine) and verifies it against `boundary`; never sets anything aside.
[[nodiscard]] std::expected<void, DeploymentError> ensure_local_root(const std::filesystem::path& root,
                                                                     const BoundaryFile& boundary);

// Makes `release` the served generation of the root (creating the root, and
// setting aside one that serves nothing) and returns the active generation
// directory, which holds `served`. Waits for the root's lock.
[[nodiscard]] std::expected<std::filesystem::path, DeploymentError> restore_prepared_release(
    const std::filesystem::path& root, const BoundaryFile& boundary, const PreparedRelease& release,
    std::string_view served, const GenerationLimits& limits);

}  // namespace kavro::deployment
