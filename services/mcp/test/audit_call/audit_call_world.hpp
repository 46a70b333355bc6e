#pragma once
// Callers of the admission tests' module tree (root ─ kid ─ grand) as tool
// calls see them, and the mcp_audit rows their calls leave in a module.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admission_world.hpp"
#include "tools/service_context.hpp"

namespace kavro::test {

// A root administrator `id` (made on first use), signed in at the root.
tools::ServiceContext root_admin_context(std::string_view id);

// The caller's rows in `module`, oldest first: {tool, outcome, inputs, outputs, error}.
nlohmann::json audit_rows_of(const TestDatabase& module, std::string_view user_id);

}  // namespace kavro::test
