/*
 * Finds or creates the DEDIDIV row of one module, confirms later that it has not changed, and
 * tests whether a session scope can be formed for the module. Provisioning yields the identity
 * that the caller keeps and passes to the recheck as `recorded`. No state is held between the
 * calls: each reads the database anew, and failures come back as values.
 */
#include "deployment/dedidiv_principal.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/session_attestation.hpp"

namespace kavro::deployment {

// The look for an existing row and the create share one transaction, and the THROW cancels it, so
// this text adds no second row when it finds one. The incarnation travels as text: it is compared
// as a string and cast to uuid for storage.
const std::string_view kCreateDedidivText =
    "BEGIN TRANSACTION;\n"
    "LET $existing = (SELECT VALUE id FROM module_service WHERE module_id = $module_id"
    " AND <string>module_incarnation = $module_incarnation AND stage = $stage AND service = 'DEDIDIV');\n"
    "IF array::len($existing) > 0 { THROW \"initial watcher is no longer absent\"; };\n"
    "CREATE module_service CONTENT { module_id: $module_id, module_incarnation: <uuid>$module_incarnation,"
    " stage: $stage, service: 'DEDIDIV', enabled: true, is_admin: true };\n"
    "COMMIT TRANSACTION;\n";

namespace {

using error::db_failure;
using error::LibError;

std::unexpected<LibError> admission_failed(const module::ModuleSubstrateError& e) {
  return db_failure("module service admission failed: " + e.text());
}

}  // namespace

boost::asio::awaitable<std::expected<ServiceIdentity, LibError>> provision_dedidiv_principal(
    const db::DbClient& module_db, ServiceIdentity identity) {
  // These names refer to the by-value parameter, which lives in the coroutine frame across each
  // co_await. `module_db` is a reference and must outlive the call.
  const auto& [module, stage] = identity;
  // Checked before any query, so a client of another module or stage can neither read nor write
  // here.
  if (module_db.bearer_only() || module_db.ns != module.module.text() || module_db.database != stage) {
    co_return db_failure("service provisioning requires the exact target system database");
  }
  auto found = co_await registry::lookup_dedidiv_service(module_db, module, stage);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);

  auto created = co_await db::query_statements(db::QueryBindings(module_db, std::string(kCreateDedidivText))
                                                   .bind("module_id", module.module.text())
                                                   .bind("module_incarnation", module.incarnation.text())
                                                   .bind("stage", stage));
  // A concurrent creator makes the transaction throw; the lookup decides.
  auto again = co_await registry::lookup_dedidiv_service(module_db, module, stage);
  // The create's own error is held back until this second lookup: if another creator won,
  // `created` is a failure, yet the row exists and is returned as success.
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (*again) co_return std::move(**again);
  // No row is there, so the create's error is the real cause; without one, the empty outcome is
  // itself reported.
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return db_failure("DEDIDIV create committed no rows");
}

boost::asio::awaitable<std::expected<void, LibError>> recheck_dedidiv_principal(const db::DbClient& module_db,
                                                                                ServiceIdentity identity,
                                                                                ServiceIdentity recorded) {
  const auto& [module, stage] = identity;
  auto found = co_await registry::lookup_dedidiv_service(module_db, module, stage);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return db_failure(fmt::format("DEDIDIV principal for `{}` disappeared", module.module.text()));
  // The whole identity is compared, so a row found with a differing module, incarnation or stage
  // is refused.
  if (**found != recorded) {
    co_return db_failure(fmt::format("DEDIDIV principal for `{}` changed before activation", module.module.text()));
  }
  co_return std::expected<void, LibError>{};
}

boost::asio::awaitable<std::expected<void, LibError>> check_service_admission(
    const db::DbClient& root_db, const db::DbClient& module_db, const StagedRegistry& activated, std::string root_id,
    std::string module_id, std::string stage) {
  // Costs no database read, so it comes first; the snapshot below then shows whether the module is
  // still registered now.
  if (!activated.rows.contains(module_id)) {
    co_return db_failure(fmt::format("activated registry omitted `{}`", module_id));
  }
  module::ModuleId root(std::move(root_id));
  auto snapshot = co_await registry::read_registry_rows(std::move(root), root_db);
  if (!snapshot) co_return admission_failed(module::substrate::RegistryReadFailed{snapshot.error().text()});
  auto module = registry::lookup_registry_module(*snapshot, module::ModuleId(module_id));
  if (!module) co_return admission_failed(module.error());
  // Formed only to prove it can be; released at once.
  auto scope = session::bootstrap_scope_check(
      session::BootstrapScope{root_db, module_db, module_id, std::move(*module), std::move(stage), {}});
  if (!scope) co_return admission_failed(scope.error());
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::deployment
