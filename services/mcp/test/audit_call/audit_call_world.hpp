#pragma once
// Callers of the admission tests' module tree (root ─ kid ─ grand) as tool
// calls see them, and the mcp_audit rows their calls leave in a module.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admission_world.hpp"
#include "audit/audited_call.hpp"
#include "tools/service_context.hpp"

namespace kavro::test {

// A root administrator `id` (made on first use), signed in at the root.
tools::ServiceContext root_admin_context(std::string_view id);
// A root account `id` (made on first use), an administrator or a member.
tools::ServiceContext root_user_context(std::string_view id, bool is_admin);

// The caller's rows in `module`, oldest first: {tool, outcome, inputs, outputs, error}.
nlohmann::json audit_rows_of(const TestDatabase& module, std::string_view user_id);

// Starts the built-in tool `name` from the in-process table and runs it to
// its end; "no route …" when the table has no such tool.
audit::ToolResult run_builtin(const tools::ServiceContext& context, std::string_view name, nlohmann::json arguments);

// The reply, or "error: " and the error text.
std::string shown(const audit::ToolResult& result);

}  // namespace kavro::test
