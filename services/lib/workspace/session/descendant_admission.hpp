#pragma once
// Admission of a caller signed in at a descendant module into one of that
// module's ancestors: the target must lie on the caller module's chain (seen
// twice), the caller's own row there must be active, and the target gets a
// same-ID account whose origin link names the caller module, its lifetime
// and the caller. The caller is then admitted as a local user of the target.
// That account is never an administrator by this path: administrator rights
// come only from the target's own row.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"
#include "session/admission_retry.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {

struct DescendantAdmissionRequest {
  std::string subject;        // "user:<token>" in the caller module's database
  std::string caller_module;  // where the caller signed in, already checked as a module address
  std::string stage;
  std::string root_module;
  std::string target_module;  // the caller module or one of its ancestors
};

// "{caller module}@{its incarnation}/{subject}".
[[nodiscard]] std::string descendant_origin_link(const module::ModuleRef& caller_module, std::string_view subject);

// A RequestSession (created_principal = the origin link when this call
// created the account), or: RegistryReadFailed (either registry read, either
// connection); lookup and chain errors; NotAdmitted (caller module, target)
// when the target is not on the caller module's chain or the caller module
// changed between the two looks; InactivePrincipal and
// TargetPrincipalLookupFailed from the caller's own row; the provisioning
// refusals; the target-local admission's errors; DescendantAccountLeftBehind
// "{removal}; admission: {error}".
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
admit_local_caller(DescendantAdmissionRequest request, const db::DbClient& root_client,
                   const config::EnvConfig& settings);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
admit_local_caller(DescendantAdmissionRequest request, const db::DbClient& root_client,
                   const config::EnvConfig& settings, CredentialSteps& steps, AdmissionClock& clock);

}  // namespace kavro::session
