#pragma once
// Callers of the admission tests' module tree (root ─ kid ─ grand) as tool
// calls see them, and the mcp_audit rows their calls leave in a module.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "admission_world.hpp"
#include "audit/audited_call.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::test {

// A root administrator `id` (made on first use), signed in at the root.
tool_kit::ServiceContext root_admin_context(std::string_view id);
// A root account `id` (made on first use), an administrator or a member.
tool_kit::ServiceContext root_user_context(std::string_view id, bool is_admin);

// The caller's rows in `module`, oldest first: {tool, outcome, inputs, outputs, error}.
nlohmann::json audit_rows_of(const TestDatabase& module, std::string_view user_id);

// Starts the built-in tool `name` from the in-process table and runs it to
// its end; "no route …" when the table has no such tool.
audit::ToolResult run_builtin(const tool_kit::ServiceContext& context, std::string_view name, nlohmann::json arguments);

// A projection row of a declaration file in `where`, as the watcher writes
// one, with a stored embedding of the body when given.
void project_file_row(const TestDatabase& where, std::string_view dir, std::string_view name,
                      const nlohmann::json& properties, std::string_view body,
                      const std::optional<std::vector<double>>& embedding = std::nullopt);

// The reply, or "error: " and the error text.
std::string shown(const audit::ToolResult& result);

}  // namespace kavro::test
