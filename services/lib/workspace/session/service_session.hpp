#pragma once
// The session a long-running module service does one unit of work in: a
// fresh sign-in as the module's DEDIDIV principal, opened only after the
// module is proven to be the one admitted (registry identity and ancestry
// pinned in a transaction) and the signed-in session is attested to be that
// principal in the module's own namespace and database.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"
#include "module/repo_target.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/admission_revalidation.hpp"

namespace kavro::session {

// The access method and service kind of the watcher's principal.
inline constexpr std::string_view kModuleServiceAccess = "module_service";
inline constexpr std::string_view kDedidivService = "DEDIDIV";
inline constexpr std::string_view kAmbiguousWork = "ambiguous module work cannot be terminalized";

// One module the service was admitted to. Used by one task at a time.
struct AdmittedModule {
  db::DbClient registry;    // root namespace, stage database, configured credentials
  std::string root_module;  // "root"
  db::DbClient module;      // the module's namespace and the stage database, configured credentials
  std::string module_root;  // the configured module root directory
  module::ModuleRef ref;    // module id and admitted incarnation
  std::string stage;
  registry::ModuleChain chain;  // from the root's child down to the module; empty for the root
  // Set by an open that failed after the ancestry was pinned; never cleared.
  bool poisoned = false;

  // "{id}@{incarnation}": the key of every per-module map of the watcher.
  [[nodiscard]] std::string label() const { return ref.text(); }
};

// The module's service session for one unit of work.
struct ServiceSession {
  db::DbClient client;  // bearer-only, the access token of the refresh sign-in
  std::string ns;
  std::string database;
  std::string module_id;
  std::string incarnation;
  std::string stage;
  std::string principal;  // "module_service:<token>"
  // The module's files as the repository file layer opens them: the
  // configured tenant and module root, the chain and the attested principal.
  module::RepoTarget repo;
  // Set while a statement is in flight and after any failed statement.
  bool ambiguous = false;
};

struct ServicePoisoned {};

class ModuleServiceError {
 public:
  ModuleServiceError(module::ModuleSubstrateError e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  ModuleServiceError(ServicePoisoned p) : value_(p) {}                          // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool poisoned() const { return std::holds_alternative<ServicePoisoned>(value_); }
  // The binding error; nullptr for Poisoned.
  [[nodiscard]] const module::ModuleSubstrateError* binding() const {
    return std::get_if<module::ModuleSubstrateError>(&value_);
  }
  // "module service admission failed: {}" or "module service admission is
  // poisoned after ambiguous post-pin failure".
  [[nodiscard]] std::string text() const;

 private:
  std::variant<module::ModuleSubstrateError, ServicePoisoned> value_;
};

// The principal's record id from the lookup reply: exactly one enabled
// administrator row whose id is "module_service:<simple token>".
// TargetPrincipalLookupFailed with the reason, or InactivePrincipal.
[[nodiscard]] std::expected<std::string, module::ModuleSubstrateError> parse_service_principal_rows(
    std::string_view module_id, std::string_view stage, const json::Value& reply);

// Pure: the revalidation of the root and every chain module, in that order,
// taken from `snapshot` (the caller has checked they are in it).
// Nothing when a chain module is missing from the snapshot.
[[nodiscard]] std::optional<RevalidationQuery> build_service_revalidation(const registry::RegistrySnapshot& snapshot,
                                                                          const module::ModuleId& root,
                                                                          const registry::ModuleChain& chain);

// Opens a session. Poisoned at once for a poisoned module; otherwise
// RegistryReadFailed, the lookup and chain errors, StaleModule,
// AdmissionRevalidationFailed (the module stays usable), then
// TargetPrincipalLookupFailed, InactivePrincipal, TargetSessionGrantFailed,
// SessionMismatch, AttestationFailed or UnauthenticatedSession (the module is
// poisoned).
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceSession, ModuleServiceError>> open_dedidiv_service_session(
    AdmittedModule& admitted);

// Ends the unit of work: TargetOperationFailed (kAmbiguousWork) when a
// statement's outcome is unknown. Sends nothing.
[[nodiscard]] std::expected<void, module::ModuleSubstrateError> ensure_work_terminalizable(ServiceSession session);

}  // namespace kavro::session
