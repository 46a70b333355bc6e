#pragma once
// Admission of a long-running module service: the configured module and its
// enabled descendants, each with its registry and module connections and its
// chain from the root, checked twice against the registry. Runs afresh on
// every wake of the service's loops, so an admitted module never outlives
// one pass of work.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "session/service_session.hpp"

namespace kavro::session {

// A module of the subtree that could not be admitted this time, by its
// label (the registry reference's text).
struct RefusedModule {
  std::string label;
  ModuleServiceError error;
};

// The modules of one admission: each member is admitted or refused on its
// own, so one module that fails leaves the others their work.
struct ServiceAdmissions {
  std::vector<AdmittedModule> admitted;
  std::vector<RefusedModule> refused;
};

// The configuration as loaded now, then admit_each_configured_module_service.
// The loader's error becomes TargetOperationFailed with its text.
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceAdmissions, ModuleServiceError>> admit_each_module_service();

// As admit_configured_module_services, but a member whose connection, second
// registry lookup, chain, session fields or bucket repair fails is refused
// alone. The configured addresses, the registry's reads, the configured
// module's lookup and the subtree's chains still fail the whole admission.
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceAdmissions, ModuleServiceError>>
admit_each_configured_module_service(const config::EnvConfig& config);

// InvalidAddress for the configured namespace (kind "module") or database
// (kind "stage") before any database access; RegistryReadFailed for a
// connection or read that fails; the lookup and chain errors; StaleModule
// when a module changed between the two reads; SessionMismatch for a module
// connection of another scope; TargetOperationFailed from the repository
// bucket repair (the first refused member's error). The list may be empty.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AdmittedModule>, ModuleServiceError>>
admit_configured_module_services(const config::EnvConfig& config);

}  // namespace kavro::session
