/*
 * Resolves the stage and module chain a background service works in. Both configured names are
 * parsed first, then the root module's registry is read at that stage, and the module's current
 * reference found there leads to its chain. The first failing step ends the work.
 */
#include "session/service_scope.hpp"

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::session {

boost::asio::awaitable<std::expected<ServiceScope, error::LibError>> resolve_service_scope(
    const config::EnvConfig& settings) {
  auto module = module::parse_module_address(settings.surreal_namespace);
  if (!module) co_return std::unexpected(error::LibError::config(module.error().text()));
  auto stage = module::parse_address_token(settings.surreal_database, "stage");
  if (!stage) co_return std::unexpected(error::LibError::config(stage.error().text()));

  const registry::ModuleId root{std::string(kServiceRootModule)};
  auto connection = co_await db::module_system_connection(settings, root.text(), *stage);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto snapshot = co_await registry::read_registry_rows(root, *connection);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto ref = registry::lookup_registry_module(*snapshot, *module);
  // Lookup and chain errors are of another type than LibError, so only their text is carried over.
  if (!ref) co_return std::unexpected(error::LibError::db(ref.error().text()));
  auto chain = registry::resolve_module_chain(*snapshot, *ref);
  if (!chain) co_return std::unexpected(error::LibError::db(chain.error().text()));
  co_return ServiceScope{std::move(*stage), std::move(*chain)};
}

}  // namespace kavro::session
