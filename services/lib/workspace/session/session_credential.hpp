#pragma once
// Turns an admission decision into a RequestSession: a one-off module_session
// grant for the caller's principal in the target database, redeemed in a
// refresh sign-in, attested, re-validated against the registry, and revoked
// at the end on every path. The session keeps a short-lived access token
// and nothing it could renew itself with.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/signin.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/admission_route.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "request/request_session.hpp"
#include "session/admission_revalidation.hpp"
#include "session/session_attestation.hpp"
#include "session/target_principal.hpp"

namespace kavro::session {

// The grant-only access of the kernel schema every request session enters through.
inline constexpr std::string_view kModuleSessionAccess = "module_session";
// The server's marker before every refresh credential it issues.
inline constexpr std::string_view kRefreshPrefix = "surreal-refresh-";

struct SessionGrant {
  std::string id;
  std::string key;
};

// Subject "user:<token>" (trimmed) or LibError::Db "target subject `{}` is
// not a user record" (nothing sent); then ACCESS module_session GRANT FOR
// RECORD and parse_access_grant_response.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> grant_module_session(
    const db::DbClient& target, std::string_view subject);

// {grant:{id,key}} or [{grant:{id,key}}, ...]. LibError::Db "{label} grant
// response missing grant: {json}", "... missing grant.id", "... missing grant.key".
[[nodiscard]] std::expected<SessionGrant, error::LibError> parse_access_grant_response(std::string_view label,
                                                                                       const json::Value& answer);

// "surreal-refresh-<id>-<rest>" gives <id>. LibError::Db "SurrealDB {label}
// signin response omitted a refresh grant id" / "... had an invalid refresh
// grant"; the record id token error for a bad id.
[[nodiscard]] std::expected<std::string, error::LibError> parse_refresh_grant_id(std::string_view label,
                                                                                 std::string_view refresh);

// ACCESS module_session REVOKE GRANT <id>; the id is checked first
// ("module_session grant id must be a simple record id token", nothing sent).
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> revoke_session_grant(
    const db::DbClient& target, std::string_view grant_id);

// Removes the expired token generation rows of the target database. The
// accesses note a row for each token's first use and leave the old ones:
// deleting them there made sessions that started together conflict and fail.
// The time is bound first: compared with time::now() written inline, the
// rows are scanned one by one instead of read from the expiry index (25 ms
// against 0.5 ms with 3,000 live rows).
inline constexpr std::string_view kTokenGenerationSweep =
    "{ LET $now = time::now(); DELETE token_generation WHERE expires_at < $now RETURN NONE; };";

// revoke_session_grant with the sweep in the same request: the revocation's
// result as revoke_session_grant gives it; the sweep's failure (a concurrent
// sweep took the same rows) is logged at debug level and changes nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> revoke_session_grant_and_sweep(
    const db::DbClient& target, std::string_view grant_id);

// The target facts of the expectation; the lifecycle adds access and principal.
struct ExpectedTarget {
  std::string ns;
  std::string incarnation;
  std::string database;
  registry::ModuleChain chain;
};

struct SessionCredentialRequest {
  registry::AdmissionRoute route;
  ExpectedTarget expected;
  db::DbClient target_client;                  // the service's own client of the target database
  std::string subject;                         // "user:<token>" in the target database
  std::optional<std::string> projection_user;  // "user:<token>" in the registry; absent for a local caller
  const db::DbClient* registry_client = nullptr;
  const registry::RegistrySnapshot* snapshot = nullptr;
  const request::CompanionReads* companion = nullptr;  // sent with the attestation
  const request::AdmissionWrite* write = nullptr;      // sent with the revalidation where it can be
  // Where the write's answer is kept once it landed, across the attempts of
  // one admission: a later attempt sends it no more and its session takes
  // the answer. Absent: this lifecycle keeps it itself.
  std::optional<std::expected<json::Value, error::LibError>>* landed = nullptr;
  // The grant (or its failure) when the request that provisioned the
  // principal issued it too; the lifecycle then issues none of its own.
  std::optional<std::expected<SessionGrant, error::LibError>> issued;
};

struct CredentialReady {
  request::RequestSession session;
};
// A registry fact changed since the snapshot: admission restarts.
struct CredentialAdmissionChanged {
  registry::AdmissionRoute route;
};
struct CredentialFailed {
  ModuleSubstrateError error;
};
using CredentialOutcome = std::variant<CredentialReady, CredentialAdmissionChanged, CredentialFailed>;

// The steps of the lifecycle, swappable so tests can make any one of them
// fail (or change the registry in between) and watch the leftover grant.
class CredentialSteps {
 public:
  virtual ~CredentialSteps() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> grant(
      const db::DbClient& target, std::string_view subject) = 0;
  // The bearer-only session client and the refresh credential, when one came.
  [[nodiscard]] virtual boost::asio::awaitable<
      std::expected<std::pair<db::DbClient, std::optional<std::string>>, error::LibError>>
  sign_in(const db::DbClient& target, std::string_view key) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> attest(
      db::DbClient client, SessionExpectation expectation, AttestationCheck kind) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> revalidate(
      const RevalidationInput& input) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, error::LibError>> revoke(
      const db::DbClient& target, std::string_view grant_id) = 0;

  struct Provisioned {
    std::expected<ProvisionOutcome, ModuleSubstrateError> principal;
    // Issued beside the principal, when the steps do both at once.
    std::optional<std::expected<SessionGrant, error::LibError>> grant;
  };
  // The same-ID principal of `user` found or made in the target
  // (provision_target_principal). By default alone: the grant is left to
  // the lifecycle.
  [[nodiscard]] virtual boost::asio::awaitable<Provisioned> provision(const db::DbClient& target, std::string_view user,
                                                                      std::string_view subject,
                                                                      std::string_view incarnation,
                                                                      const json::Value& profile);

  struct Finished {
    std::expected<void, ModuleSubstrateError> revalidated;
    std::expected<void, error::LibError> revoked;
    // The answer of the input's write, when it was sent and committed with
    // a revalidation that held.
    std::optional<std::expected<json::Value, error::LibError>> written;
  };
  // The last two steps of a session that was opened: the revalidation, then
  // the revocation, which runs whatever the revalidation answered. By
  // default revalidate and revoke one after the other.
  [[nodiscard]] virtual boost::asio::awaitable<Finished> revalidate_and_revoke(const RevalidationInput& input,
                                                                               const db::DbClient& target,
                                                                               std::string_view grant_id);
  // The last step of a kept session (its grant was revoked when it was
  // opened): the revalidation alone. By default without the input's write.
  [[nodiscard]] virtual boost::asio::awaitable<Finished> revalidate_kept(const RevalidationInput& input,
                                                                         const db::DbClient& target);
};

// The real steps against the database.
class DatabaseCredentialSteps : public CredentialSteps {
 public:
  boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> grant(const db::DbClient& target,
                                                                             std::string_view subject) override;
  boost::asio::awaitable<std::expected<std::pair<db::DbClient, std::optional<std::string>>, error::LibError>> sign_in(
      const db::DbClient& target, std::string_view key) override;
  boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> attest(
      db::DbClient client, SessionExpectation expectation, AttestationCheck kind) override;
  boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> revalidate(const RevalidationInput& input) override;
  boost::asio::awaitable<std::expected<void, error::LibError>> revoke(const db::DbClient& target,
                                                                      std::string_view grant_id) override;
  // The principal's script and the principal's grant in one request, the
  // grant after the script. A grant issued beside a script that failed is
  // revoked again (its key never left this function).
  boost::asio::awaitable<Provisioned> provision(const db::DbClient& target, std::string_view user,
                                                std::string_view subject, std::string_view incarnation,
                                                const json::Value& profile) override;
  // Where the registry and the target are one database under the same
  // credentials (a call into the root module), both go in one request, with
  // the input's write inside the revalidation's transaction. When that
  // transaction fails for another reason than a changed registry (the
  // write's own statement failing, say), the revalidation runs again alone
  // and the write is left to its caller.
  boost::asio::awaitable<Finished> revalidate_and_revoke(const RevalidationInput& input, const db::DbClient& target,
                                                         std::string_view grant_id) override;
  // With the input's write inside the revalidation's transaction where the
  // registry and the target are one database, as revalidate_and_revoke.
  boost::asio::awaitable<Finished> revalidate_kept(const RevalidationInput& input, const db::DbClient& target) override;
};

// The whole lifecycle with the real steps.
[[nodiscard]] boost::asio::awaitable<CredentialOutcome> request_session_credential(SessionCredentialRequest request);
[[nodiscard]] boost::asio::awaitable<CredentialOutcome> request_session_credential(SessionCredentialRequest request,
                                                                                   CredentialSteps& steps);
// The lifecycle on a module session signed in by an earlier call (no grant,
// no sign-in, nothing to revoke): the attestation with the request's
// companion reads, then steps.revalidate_kept. Same outcomes as above.
[[nodiscard]] boost::asio::awaitable<CredentialOutcome> request_kept_session_credential(
    SessionCredentialRequest request, db::DbClient kept, CredentialSteps& steps);

}  // namespace kavro::session
