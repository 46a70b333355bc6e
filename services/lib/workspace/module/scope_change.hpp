#pragma once
// The test that keeps a request session's SurrealQL inside the namespace and
// database its connection was admitted to: any USE word in the code counts.

#include <optional>
#include <string>
#include <string_view>

#include "module/module_substrate_error.hpp"

namespace kavro::module {

// "USE" when a code word of `sql` (any letter case; strings, regexes,
// comments and quoted identifiers excluded) is USE under any reading the
// database may take of a '/'; nothing otherwise.
[[nodiscard]] std::optional<std::string> find_scope_change_statement(std::string_view sql);

// ScopeChangeRejected naming the keyword: the refusal every session gives.
[[nodiscard]] ModuleSubstrateError scope_change_rejected(std::string_view keyword);

}  // namespace kavro::module
