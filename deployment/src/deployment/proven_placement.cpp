/*
 * Places a prepared release into a local root and reports only what a later observation proves.
 * run_placement_attempt() takes the placement guard, observes, acts through
 * place_initial_generation(), observes again and maps the two observations to one terminal in the
 * receipt. restore_prepared_release() wraps this for a whole root: it moves an unusable root
 * aside, ensures a valid one, runs the attempt and checks that the served file exists. The
 * debug_text() functions render these results, and restore uses them in its refusal message.
 */
#include "deployment/proven_placement.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "deployment/private_files.hpp"
#include "fs/dir_fd.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

std::string release_text(std::string_view id) { return fmt::format("ReleaseId({})", debug_quoted(id)); }

// A proven observation of `id`: present, a version of the same module, and
// that very release.
bool proves(const ActiveObservation& observation, const ReleaseDescriptor& release, std::string_view id) {
  // Matching the module is not enough, as an older release of it matches too; the id comparison
  // picks the exact release.
  auto matching = matching_observation(observation, release);
  return matching && matching->release_id == id;
}

// Accepts an id with some visible content, at most 512 code points (not bytes), valid encoding and
// no control characters. A newline (0x0A), DEL (0x7F) and the range up to 0x9F are refused.
bool valid_boundary_id(std::string_view id) {
  if (text::trim_unicode(id).empty() || text::code_point_count(id) > 512) return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    auto cp = text::next_code_point(id, pos);
    if (!cp) return false;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// Any failure of stat gives false, so a dangling link counts as absent, just like a missing entry.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Renames the root within its own parent and deletes nothing: "/srv/s1" becomes
// "/srv/.s1.unusable-" plus 32 hex digits. The old content stays there until someone removes it.
std::expected<void, DeploymentError> set_aside(const std::filesystem::path& root) {
  // "/" and a path ending in a slash have no final name, and a bare relative name has no parent
  // path, so there is nothing to rename or nowhere to do it.
  if (!root.has_filename() || !root.has_parent_path() || root.parent_path() == root) {
    return deployment_refusal("local S1 root lacks a parent");
  }
  const std::string name = root.filename().native();
  if (name == "." || name == ".." || !text::is_valid_utf8(name))
    return deployment_refusal("local S1 root name is not UTF-8");
  auto parent = fs::open_directory(root.parent_path());
  if (!parent) return std::unexpected(DeploymentError::io(parent.error()));
  const std::string aside = "." + name + ".unusable-" + random_uuid_hex();
  // kNoReplace makes a taken name an error instead of overwriting what was set aside earlier.
  if (auto r = fs::rename_at(*parent, name, *parent, aside, fs::RenameMode::kNoReplace); !r) {
    return std::unexpected(DeploymentError::io(r.error()));
  }
  return {};
}

// EEXIST and ENOTEMPTY mean that something already occupies the place, probably put there by
// another process after the existence test. ensure_local_root() then leaves the decision to
// verification.
bool is_concurrent_creation(const DeploymentError& e) {
  const auto* io = e.io_error();
  return io != nullptr && (io->os_error == EEXIST || io->os_error == ENOTEMPTY);
}

}  // namespace

std::string_view reason_name(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kBoundaryUnproved:
      return "BoundaryUnproved";
    case RefusalReason::kBindingMismatch:
      return "BindingMismatch";
    case RefusalReason::kInitialObservationUnavailable:
      return "InitialObservationUnavailable";
    case RefusalReason::kPriorUnproved:
      return "PriorUnproved";
  }
  return "RefusalReason";
}

std::string_view reason_name(HoldReason reason) {
  switch (reason) {
    case HoldReason::kTargetUnproved:
      return "TargetUnproved";
    case HoldReason::kSuccessorObserved:
      return "SuccessorObserved";
    case HoldReason::kRestoreUnproved:
      return "RestoreUnproved";
  }
  return "HoldReason";
}

std::string debug_text(const ActiveObservation& observation) {
  const auto* present = std::get_if<ActivePresent>(&observation);
  if (present == nullptr) return "Absent";
  std::string names;
  for (const auto& n : present->passed_readiness) {
    if (!names.empty()) names += ", ";
    names += debug_quoted(n);
  }
  return fmt::format("Present {{ release: {}, passed_readiness: [{}] }}", release_text(present->descriptor.release_id),
                     names);
}

std::string debug_text(const PlacementTerminal& terminal) {
  // One overload per terminal kind; std::visit does not compile if an alternative of
  // PlacementTerminal lacks one. A hold without an observation reads "Held { reason:
  // TargetUnproved, last_observed: None }".
  struct Render {
    std::string operator()(const ServingTarget& t) const {
      return fmt::format("ServingTarget {{ release: {} }}", release_text(t.release));
    }
    std::string operator()(const ServingPrior& t) const {
      return fmt::format("ServingPrior {{ release: {} }}", release_text(t.release));
    }
    std::string operator()(const Held& t) const {
      return fmt::format("Held {{ reason: {}, last_observed: {} }}", reason_name(t.reason),
                         t.last_observed ? fmt::format("Some({})", debug_text(*t.last_observed)) : "None");
    }
    std::string operator()(const RefusedBeforeEffect& t) const {
      return fmt::format("RefusedBeforeEffect {{ reason: {} }}", reason_name(t.reason));
    }
  };
  return std::visit(Render{}, terminal);
}

std::string debug_text(const PlacementReceipt& receipt) {
  return fmt::format("PlacementReceipt {{ boundary_id: {}, module_id: {}, target: {}, prior: {}, terminal: {} }}",
                     receipt.boundary_id ? fmt::format("Some({})", debug_quoted(*receipt.boundary_id)) : "None",
                     debug_quoted(receipt.module_id), release_text(receipt.target),
                     receipt.prior ? fmt::format("Some({})", release_text(*receipt.prior)) : "None",
                     debug_text(receipt.terminal));
}

std::expected<void, DeploymentError> place_initial_generation(const LocalS1Target& target,
                                                              const PreparedRelease& release,
                                                              const ActiveObservation& observation) {
  if (target.activated) return deployment_refusal("activated local S1 target cannot create or replace machinery");
  if (!std::holds_alternative<ActiveAbsent>(observation))
    return deployment_refusal("initial placement refuses an occupied generation");
  // The observation passed in may be out of date, so the target is observed afresh right before
  // anything is written. Both must say absent.
  auto again = observe_active(target);
  if (!again) return std::unexpected(again.error());
  if (!std::holds_alternative<ActiveAbsent>(*again))
    return deployment_refusal("initial placement refuses an occupied generation");
  // The generation must be in place before the binding that names it is written. In the other
  // order a crash in between could leave a binding to a release that is not there.
  if (auto e = ensure_generation(target.root, release, target.limits); !e) return e;
  // Verified by the caller's next observation, not here.
  return write_active_binding(target.root, ActiveBinding{1, target.boundary.module_id, target.boundary.incarnation,
                                                         target.boundary.stage, 1, release.descriptor.release_id});
}

PlacementReceipt run_placement_attempt(const LocalS1Target& target, const PreparedRelease& release) {
  const ReleaseDescriptor& wanted = release.descriptor;
  // The receipt starts as the earliest refusal, so the first return below needs no changes to it.
  // Its boundary id stays empty until the guard's id has passed the check.
  PlacementReceipt receipt{std::nullopt, wanted.specification.manifest.identity, wanted.release_id, std::nullopt,
                           RefusedBeforeEffect{RefusalReason::kBoundaryUnproved}};
  // The guard lives until the function returns, which keeps both observations and the act under
  // one lock.
  auto guard = acquire_placement(target, release);
  if (!guard || !valid_boundary_id(guard->boundary.boundary_id)) return receipt;
  receipt.boundary_id = guard->boundary.boundary_id;
  if (guard->boundary.module_id != wanted.specification.manifest.identity) {
    receipt.terminal = RefusedBeforeEffect{RefusalReason::kBindingMismatch};
    return receipt;
  }
  auto before = observe_active(target);
  if (!before) {
    receipt.terminal = RefusedBeforeEffect{RefusalReason::kInitialObservationUnavailable};
    return receipt;
  }
  // The wanted release is already proven active, so nothing is written. The receipt names it as
  // both prior and target, and repeating a successful attempt ends here.
  if (proves(*before, wanted, wanted.release_id)) {
    receipt.prior = wanted.release_id;
    receipt.terminal = ServingTarget{wanted.release_id};
    return receipt;
  }
  std::optional<std::string> prior;
  if (std::holds_alternative<ActivePresent>(*before)) {
    // Something is active but cannot be proven to be a version of this module. Stopping here comes
    // before any effect, so the receipt can still say refused rather than held.
    auto matching = matching_observation(*before, wanted);
    if (!matching) {
      receipt.terminal = RefusedBeforeEffect{RefusalReason::kPriorUnproved};
      return receipt;
    }
    prior = matching->release_id;
  }

  // The act's failure is not reported: the observation after it decides.
  (void)place_initial_generation(target, release, *before);
  auto after = observe_active(target);
  // Stays empty when the second observation fails, which the branches below treat as proof of
  // nothing.
  std::optional<ActiveObservation> post;
  if (after) post = std::move(*after);

  receipt.prior = prior;
  // The order of these branches matters: proof of the target wins, even if the act itself reported
  // a failure.
  if (post && proves(*post, wanted, wanted.release_id)) {
    receipt.terminal = ServingTarget{wanted.release_id};
  } else if (!prior) {
    // With no earlier release to fall back on, whatever does not prove the target is a hold:
    // absent, another release or a failed observation.
    receipt.terminal = Held{HoldReason::kTargetUnproved, std::move(post)};
  } else if (post && proves(*post, wanted, *prior)) {
    // This is the normal end for an occupied root. With A active and B wanted, the act refuses the
    // occupied generation, the second observation still proves A, and the receipt says
    // ServingPrior A.
    receipt.terminal = ServingPrior{*prior};
  } else if (const auto* present = post ? std::get_if<ActivePresent>(&*post) : nullptr;
             present != nullptr && present->descriptor.release_id != wanted.release_id &&
             present->descriptor.release_id != *prior) {
    // A third release is present, for instance C when A was prior and B wanted, so something
    // outside this attempt changed the binding. The observation is moved only after the condition
    // has finished reading it through `present`.
    receipt.terminal = Held{HoldReason::kSuccessorObserved, std::move(post)};
  } else {
    // What is left: no observation, nothing active, or a release carrying the target's or the
    // prior's id without being proven.
    receipt.terminal = Held{HoldReason::kRestoreUnproved, std::move(post)};
  }
  return receipt;  // the guard closes here, releasing the lock
}

std::expected<std::filesystem::path, DeploymentError> restore_prepared_release(const std::filesystem::path& root,
                                                                               const BoundaryFile& boundary,
                                                                               const PreparedRelease& release,
                                                                               std::string_view served,
                                                                               const GenerationLimits& limits) {
  if (root.native().empty() || root.native().front() != '/')
    return deployment_refusal("local S1 root must be absolute");
  // A root that exists but cannot serve is moved out of the way, so that ensure_local_root() finds
  // the path free and creates a new one. A servable root stays in place, and an absent one needs
  // no move.
  if (exists_following_links(root) && !has_servable_generation(root, served)) {
    if (auto aside = set_aside(root); !aside) return std::unexpected(aside.error());
  }
  // Joining an absolute path with "/" would replace the left side, so the final check could look
  // outside the generation.
  if (!is_safe_relative_path(served))
    return deployment_refusal("local S1 root must be absolute and served output must be safe");
  if (auto ready = ensure_local_root(root, boundary); !ready) return std::unexpected(ready.error());

  // The target is marked as not activated, since place_initial_generation() refuses an activated
  // one.
  const LocalS1Target target{root, boundary, limits, false};
  auto receipt = run_placement_attempt(target, release);
  // ServingPrior counts as a failure here too: the caller asked for this release, and an older one
  // still being served does not meet that.
  if (!std::holds_alternative<ServingTarget>(receipt.terminal)) {
    return deployment_refusal("restore did not place the prepared release: " + debug_text(receipt.terminal));
  }
  auto active = read_local_boundary(root);
  if (!active) return std::unexpected(active.error());
  struct stat st {};
  // The receipt proves the binding, not the output file, so the boundary is read again and the
  // served path must be a regular file. stat follows links, so a link to a regular file is
  // accepted.
  if (!active->has_value() || ::stat((**active / std::string(served)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return deployment_refusal("restore published no servable generation");
  }
  return std::move(**active);
}

bool local_root_present(const std::filesystem::path& root) { return exists_following_links(root); }

std::expected<void, DeploymentError> ensure_local_root(const std::filesystem::path& root,
                                                       const BoundaryFile& boundary) {
  if (!exists_following_links(root)) {
    // Losing a race to another creator is not an error by itself; any other failure is returned at
    // once.
    if (auto created = create_local_root(root, boundary); !created && !is_concurrent_creation(created.error())) {
      return std::unexpected(created.error());
    }
  }
  // Runs for a root found, just created or created by someone else, so success means that the root
  // was verified against this boundary whatever its origin.
  return verify_local_root(root, boundary);
}

}  // namespace kavro::deployment
