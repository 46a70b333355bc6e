#pragma once
// What a module address below the configured root names, read from a fresh
// registry snapshot: the way the authorization server finds the module a
// served web app or a known-user check names.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

// RegistryReadFailed when the read fails; the lookup's UnknownModule when the
// root is not registered; otherwise resolve_module_address from the root
// (nothing when the segments name no module).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ModuleId>, module::ModuleSubstrateError>>
resolve_registry_path(ModuleId root, const db::DbClient& system, std::vector<std::string> segments);

// The address as one segment (never split at '/'): a registered module id, or
// the key of the unique enabled child of the root.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ModuleId>, module::ModuleSubstrateError>>
resolve_registry_address(ModuleId root, const db::DbClient& system, std::string_view address);

}  // namespace kavro::registry
