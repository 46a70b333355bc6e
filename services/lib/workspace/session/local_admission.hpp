#pragma once
// Admission of a caller whose own account lives in the target module's
// database (signed in there, or just provisioned there): the registry must
// still route the module into itself, the caller's user row must be active,
// and the session credential lifecycle signs the caller in.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"
#include "session/admission_retry.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {

struct LocalAdmissionRequest {
  std::string subject;        // "user:<token>" in the target database
  std::string target_module;  // the module to enter
  std::string stage;          // the database name every module's database lives under
  std::string root_module;    // the configured root; every chain must end there
  // Sent with the attestation; the session holds its answer.
  const request::CompanionReads* companion = nullptr;
};

// A RequestSession, or: RegistryReadFailed; the lookup, route and chain
// errors; TargetSessionGrantFailed (no target connection); the local user
// errors; the lifecycle's failure; NotAdmitted (target into itself) after
// the third AdmissionChanged. Retryable failures are retried every 200 ms
// for 30 s from the start; restarts do not wait.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
resolve_admission_target(LocalAdmissionRequest request, const db::DbClient& root_client,
                         const config::EnvConfig& settings);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
resolve_admission_target(LocalAdmissionRequest request, const db::DbClient& root_client,
                         const config::EnvConfig& settings, CredentialSteps& steps);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
resolve_admission_target(LocalAdmissionRequest request, const db::DbClient& root_client,
                         const config::EnvConfig& settings, CredentialSteps& steps, AdmissionClock& clock);

}  // namespace kavro::session
