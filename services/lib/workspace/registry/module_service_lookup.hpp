#pragma once
// The one DEDIDIV service principal of a module lifetime and stage, read from
// the module's database: none before staging provisions it, exactly the
// expected principal after. Anything else is refused, whatever the schema's
// unique index promises.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

extern const std::string_view kDedidivServiceQuery;

// (module lifetime, stage), copies of what the caller passed.
using InitialService = std::pair<ModuleRef, std::string>;

// The query's LibError unchanged; then decode_initial_service_rows.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<InitialService>, error::LibError>>
lookup_dedidiv_service(const db::DbClient& module_db, ModuleRef module, std::string stage);

// Rows as objects of {id, module_id, module_incarnation, stage, service,
// enabled, is_admin} or arrays of those seven values. LibError::Json for
// another shape; LibError::Db "initial module requires exactly one DEDIDIV
// principal" for two rows or more, "initial module service principal differs
// from exact storage identity" for one row that is not exactly the enabled
// administrator DEDIDIV principal of this lifetime and stage.
[[nodiscard]] std::expected<std::optional<InitialService>, error::LibError> decode_initial_service_rows(
    const json::Value& value, const ModuleRef& module, std::string_view stage);

}  // namespace kavro::registry
