#include "audit_call_world.hpp"

#include "dispatch/in_process_calls.hpp"
#include "run_awaitable.hpp"

#include <memory>

#include <fmt/format.h>

namespace kavro::test {

tool_kit::ServiceContext root_admin_context(std::string_view id) { return root_user_context(id, true); }

tool_kit::ServiceContext root_user_context(std::string_view id, bool is_admin) {
  const auto& w = admission_world();
  make_root_user(id, id, is_admin);
  auto caller = std::make_shared<tool_kit::CallerState>();
  caller->authenticated_module = "root";
  caller->registry_root = "root";
  caller->root_subject = fmt::format("user:{}", id);
  caller->local_subject = caller->root_subject;
  caller->user_record = caller->root_subject;
  static const auto service =
      std::make_shared<const tool_kit::ServiceState>(tool_kit::ServiceState{w.settings, w.root_client, w.stage});
  return tool_kit::ServiceContext{std::move(caller), service, nullptr};
}

nlohmann::json audit_rows_of(const TestDatabase& module, std::string_view user_id) {
  return value_in(module, fmt::format("SELECT tool, outcome, inputs, outputs, error, at FROM mcp_audit WHERE user = "
                                      "user:{} ORDER BY at;",
                                      user_id));
}

audit::ToolResult run_builtin(const tool_kit::ServiceContext& context, std::string_view name,
                              nlohmann::json arguments) {
  static const auto table = dispatch::builtin_in_process_tools();
  const auto* route = table.find(name);
  if (route == nullptr) return std::unexpected("no route " + std::string(name));
  auto boxed = route->start(context, name, std::move(arguments));
  if (!boxed) return std::unexpected(std::move(boxed.error()));
  return run(std::move(*boxed));
}

void project_file_row(const TestDatabase& where, std::string_view dir, std::string_view name,
                      const nlohmann::json& properties, std::string_view body,
                      const std::optional<std::vector<double>>& embedding) {
  const std::string stored =
      embedding ? fmt::format(", embedding_body: {}", nlohmann::json(*embedding).dump()) : std::string();
  value_in(where, fmt::format(
                      "LET $n = CREATE ONLY repo_node SET dir = {0}, name = {1}, file_type = 'md', properties = {2}; "
                      "UPDATE type::record('repo_node_body', record::id($n.id)) MERGE {{ body: {3}, properties: {2}{4} "
                      "}}; RETURN true;",
                      nlohmann::json(dir).dump(), nlohmann::json(name).dump(), properties.dump(),
                      nlohmann::json(body).dump(), stored));
}

std::string shown(const audit::ToolResult& result) { return result ? *result : "error: " + result.error().text; }

}  // namespace kavro::test
