#pragma once
// The DEDIDIV service principal of every module of the initial tree: created
// once in the module's own database, checked again before the tree is
// enabled, and, once it is, the proof that the module's service admission can
// be formed. Refusals are LibError::Db with fixed texts.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "db/db_client.hpp"
#include "deployment/initial_registry.hpp"
#include "error/lib_error.hpp"
#include "registry/module_service_lookup.hpp"

namespace kavro::deployment {

// (module lifetime, stage) of a DEDIDIV row.
using ServiceIdentity = registry::InitialService;

extern const std::string_view kCreateDedidivText;

// The existing principal, else one created in a transaction that refuses to
// write when another creator came first. `module_db` must hold stored
// credentials and be scoped to namespace = module id, database = stage.
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceIdentity, error::LibError>> provision_dedidiv_principal(
    const db::DbClient& module_db, ServiceIdentity identity);

// The principal must still be there and be `recorded`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> recheck_dedidiv_principal(
    const db::DbClient& module_db, ServiceIdentity identity, ServiceIdentity recorded);

// The module is in `activated`, in a fresh read of the registry, and the
// module's connection is scoped to its own namespace and stage.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> check_service_admission(
    const db::DbClient& root_db, const db::DbClient& module_db, const StagedRegistry& activated, std::string root_id,
    std::string module_id, std::string stage);

}  // namespace kavro::deployment
