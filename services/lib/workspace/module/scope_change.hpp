#pragma once
// The test that keeps a request session's SurrealQL inside the namespace and
// database its connection was admitted to: any USE word in the code counts.

#include <optional>
#include <string>
#include <string_view>

#include "db/scope_statement.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::module {

// The test itself lives below the sessions (db/scope_statement.hpp).
using db::find_scope_change_statement;

// ScopeChangeRejected naming the keyword: the refusal every session gives.
[[nodiscard]] ModuleSubstrateError scope_change_rejected(std::string_view keyword);

}  // namespace kavro::module
