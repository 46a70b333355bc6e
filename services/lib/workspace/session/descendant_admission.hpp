#pragma once
// Admission of a caller signed in at one module into another on its line:
// an ancestor of the caller's module, or, for an administrator of that
// module, a module below it at any depth. The position is seen twice, the
// caller's own row where it signed in must be active (and, going down, an
// administrator's), and the target gets a same-ID account whose origin link
// names the caller module, its lifetime and the caller. The caller is then
// admitted as a local user of the target. An account above is never an
// administrator by this path (rights there come only from the target's own
// row); an account below is one, as the root's administrators are in every
// module under the root.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"
#include "request/request_session.hpp"
#include "session/admission_retry.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {

struct DescendantAdmissionRequest {
  std::string subject;        // "user:<token>" in the caller module's database
  std::string caller_module;  // where the caller signed in, already checked as a module address
  std::string stage;
  std::string root_module;
  std::string target_module;  // an ancestor of the caller module, or a module below it
};

// Where the target lies from the module the caller signed in at.
enum class TargetReach { kAbove, kBelow };

// kAbove when the target is on the caller module's chain, kBelow when the
// caller module is on the target's; NotAdmitted (caller, target) for a module
// off both (a sibling, a cousin), and the chain walks' errors.
[[nodiscard]] std::expected<TargetReach, module::ModuleSubstrateError> target_reach(
    const registry::RegistrySnapshot& snapshot, const module::ModuleRef& caller, const module::ModuleRef& target);

// The position and the caller's own row (as registry::load_local_user reads
// it at the caller module) together: going down takes an administrator
// there; anyone else is NotAdmitted (caller, target).
[[nodiscard]] std::expected<TargetReach, module::ModuleSubstrateError> caller_reach(
    const registry::RegistrySnapshot& snapshot, const module::ModuleRef& caller, const module::ModuleRef& target,
    const json::Value& caller_row);

// "{caller module}@{its incarnation}/{subject}".
[[nodiscard]] std::string descendant_origin_link(const module::ModuleRef& caller_module, std::string_view subject);

// A RequestSession (created_principal = the origin link when this call
// created the account), or: RegistryReadFailed (either registry read, either
// connection); lookup and chain errors; NotAdmitted (caller module, target)
// when caller_reach refuses at either look or the caller module changed
// between them; InactivePrincipal and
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
