#pragma once
// Admission of a long-running module service: the configured module and its
// enabled descendants, each with its registry and module connections and its
// chain from the root, checked twice against the registry. Runs afresh on
// every wake of the service's loops, so an admitted module never outlives
// one pass of work.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "session/service_session.hpp"

namespace kavro::session {

// The configuration as loaded now, then admit_configured_module_services.
// The loader's error becomes TargetOperationFailed with its text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AdmittedModule>, ModuleServiceError>>
admit_module_services();

// InvalidAddress for the configured namespace (kind "module") or database
// (kind "stage") before any database access; RegistryReadFailed for a
// connection or read that fails; the lookup and chain errors; StaleModule
// when a module changed between the two reads; SessionMismatch for a module
// connection of another scope; TargetOperationFailed from the repository
// bucket repair. The list may be empty.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AdmittedModule>, ModuleServiceError>>
admit_configured_module_services(const config::EnvConfig& config);

}  // namespace kavro::session
