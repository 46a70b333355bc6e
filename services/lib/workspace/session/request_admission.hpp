#pragma once
// Admission of a caller signed in at the configured root module into a
// target module: the caller's projection names its home, the registry must
// route the home into the target, and the caller's principal there is looked
// up (ordinary users, whose account keeps no administrator's right that the
// root gave it) or provisioned under the caller's own record id
// (administrators of the root) before the session credential lifecycle opens
// the session. An account an attempt created is removed again when that
// attempt does not end with a session.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"
#include "session/admission_retry.hpp"
#include "session/kept_module_sessions.hpp"
#include "session/root_admission_reads.hpp"
#include "session/session_credential.hpp"

namespace kavro::session {

struct AdmissionRequest {
  std::string subject;                       // "user:<token>" in the root database
  std::string stage;                         // the database name every module's database lives under
  std::string root_module;                   // the configured root; every chain must end there
  std::optional<std::string> target_module;  // absent: the caller's home module
  // The reads of read_root_admission made moments ago in the same call, for
  // the first attempt; every later attempt reads again.
  std::optional<RootAdmissionReads> first_reads;
  // Sent with the attestation of every attempt; the session holds its answer.
  const request::CompanionReads* companion = nullptr;
  // Sent with the revalidation of every attempt where it can be; it commits
  // only with the attempt whose revalidation holds.
  const request::AdmissionWrite* write = nullptr;
  // Module sessions signed in by earlier calls; none: each call signs in
  // afresh.
  KeptModuleSessions* kept = nullptr;
};

// The text a removal failure is joined with when the attempt ended in a
// changed registry rather than an error.
inline constexpr std::string_view kAdmissionChangedText = "admission changed before the session was ready";

// A RequestSession (its created_principal set to the caller's id when this
// call created the target principal), or: MissingUserProjection (the subject
// as given); RegistryReadFailed; the lookup, route and chain errors;
// TargetSessionGrantFailed (no target connection); InactivePrincipal and
// TargetPrincipalLookupFailed from the caller's root row; Missing- or
// AmbiguousTargetPrincipal; the provisioning refusals; the lifecycle's
// failure; DescendantAccountLeftBehind "{removal}; admission: {failure}";
// NotAdmitted after the third restart. Passing failures are retried as
// admission_retry.hpp says.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
admit_request(AdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings);
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
admit_request(AdmissionRequest request, const db::DbClient& root_client, const config::EnvConfig& settings,
              CredentialSteps& steps, AdmissionClock& clock);

}  // namespace kavro::session
