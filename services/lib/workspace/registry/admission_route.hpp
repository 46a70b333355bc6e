#pragma once
// Whether a caller whose home module is H is admitted into a target module T,
// and on which registry records that admission rests, decided on one
// snapshot. Also the test of which failed registry or target operations are
// worth retrying.

#include <expected>
#include <optional>
#include <vector>

#include "module/module_substrate_error.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

struct AdmissionRoute {
  ModuleRef home;
  ModuleRef target;
  // Absent: the home is the target or one of its ancestors. Present: the
  // issuer of the grant that admits the home, which admission re-checks.
  std::optional<ModuleRef> issuer;
  bool operator==(const AdmissionRoute&) const = default;
};

// Admission runs downward: the home itself and every module below it. Any
// other target needs the first enabled grant naming the exact home and
// target lifetimes whose issuer lies in both ancestries. Chain-walk errors of
// either side; NotAdmitted{home, target} when no grant counts.
[[nodiscard]] std::expected<AdmissionRoute, ModuleSubstrateError> admission_route(const RegistrySnapshot& snapshot,
                                                                                  const ModuleRef& home,
                                                                                  const ModuleRef& target);

// Every record on the home's and the target's chains, once each, in
// ascending lifetime order: what the revalidation transaction re-checks.
[[nodiscard]] std::expected<std::vector<RegistryModuleEntry>, ModuleSubstrateError> collect_session_modules(
    const RegistrySnapshot& snapshot, const AdmissionRoute& route);

// Registry reads and target operations that failed for a passing reason: a
// namespace key race ("by_ns_key" and "already contains"), "Resource busy",
// or a retryable transaction conflict.
[[nodiscard]] bool is_retryable_registry_error(const ModuleSubstrateError& error);

}  // namespace kavro::registry
