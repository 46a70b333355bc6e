/*
 * Turns an address into a module id by reading one fresh registry snapshot and resolving the
 * segments on it from the root. The single-address form wraps its text, slashes and all, in a
 * one-element list and hands over to the path form, so both share one read and one set of errors.
 */
#include "registry/registry_address.hpp"

#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"

namespace kavro::registry {

boost::asio::awaitable<std::expected<std::optional<ModuleId>, module::ModuleSubstrateError>> resolve_registry_path(
    ModuleId root, const db::DbClient& system, std::vector<std::string> segments) {
  // `root` is moved away here, so the steps below take it from the snapshot.
  auto snapshot = co_await read_registry_rows(std::move(root), system);
  if (!snapshot) co_return std::unexpected(module::substrate::RegistryReadFailed{snapshot.error().text()});
  auto root_lifetime = lookup_registry_module(*snapshot, snapshot->root);
  if (!root_lifetime) co_return std::unexpected(root_lifetime.error());
  co_return resolve_module_address(*snapshot, snapshot->root, segments);
}

boost::asio::awaitable<std::expected<std::optional<ModuleId>, module::ModuleSubstrateError>> resolve_registry_address(
    ModuleId root, const db::DbClient& system, std::string_view address) {
  // Named before the co_await: g++ 12 miscompiles a braced temporary there.
  std::vector<std::string> segments;
  segments.emplace_back(address);
  auto resolved = co_await resolve_registry_path(std::move(root), system, std::move(segments));
  co_return resolved;
}

}  // namespace kavro::registry
