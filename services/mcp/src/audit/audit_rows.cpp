#include "audit/audit_rows.hpp"

#include <utility>
#include <vector>

#include "audit/redaction.hpp"
#include "db/connection.hpp"
#include "front/error_text_checks.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "text/ascii.hpp"

namespace kavro::audit {
namespace {

constexpr std::string_view kOpenHead =
    "LET $row = (CREATE ONLY mcp_audit SET tool = $tool, user = type::record('user', $user), ";
constexpr std::string_view kOpenCallerModule = "caller_module = $caller_module, ";
constexpr std::string_view kOpenTail = "outcome = 'open', inputs = $inputs, outputs = {}); RETURN <string>$row.id;";
constexpr std::string_view kComplete =
    "UPDATE type::record($id) SET outcome = $outcome, outputs = $outputs, error = IF $has_error { $error } ELSE { "
    "NONE } WHERE outcome = 'open' RETURN VALUE <string>id;";

// The key of "user:<key>"; none for any other record or an empty key.
std::optional<std::string> user_id_from_record(std::string_view actor) {
  constexpr std::string_view prefix = "user:";
  if (!actor.starts_with(prefix) || actor.size() == prefix.size()) return std::nullopt;
  return std::string(actor.substr(prefix.size()));
}

// Audit values travel as query bindings, which take the library's JSON tree.
json::Value to_binding(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<json::Member> members;
      members.reserve(v.size());
      for (const auto& [k, e] : v.items()) members.push_back(json::Member{k, to_binding(e), {}});
      return json::Value::object(std::move(members));
    }
    case nlohmann::json::value_t::array: {
      std::vector<json::Value> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(to_binding(e));
      return json::Value::array(std::move(items));
    }
    case nlohmann::json::value_t::string:
      return json::Value::string(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return json::Value::boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      auto text = v.dump();
      // NaN and the infinities dump as null: JSON has no spelling for them.
      if (text == "null") return json::Value();
      return json::Value::number(std::move(text));
    }
    default:
      return json::Value();
  }
}

std::optional<std::string> last_record_id(const std::vector<db::QueryStatementResult>& results) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (auto id = record_id_json_text(*it)) return id;
  }
  return std::nullopt;
}

using front::contains_any;

}  // namespace

boost::asio::awaitable<std::expected<db::DbClient, std::string>> audit_system_connection(
    const config::EnvConfig& config, const session::RequestSession& session) {
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) {
    log::error(log::kMcpTarget, "target audit system connection failed",
               {{"error", redact_audit_text(client.error().text())}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  co_return std::move(*client);
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_tool_audit(
    const tools::ServiceContext& context, std::string tool, nlohmann::json inputs,
    const session::RequestSession& session) {
  const tools::CallerState& caller = *context.caller;
  AuditCaller who{caller.user_record, caller.caller_module, caller.audit_origin};
  auto id = co_await open_audit_row(context.service->config, session, std::move(who), std::move(tool),
                                    std::move(inputs));
  co_return id;
}

boost::asio::awaitable<std::expected<void, std::string>> complete_tool_audit(
    const tools::ServiceContext& context, const session::RequestSession& session, std::string row_id,
    nlohmann::json outputs, std::optional<std::string> error) {
  auto done = co_await complete_audit_row(context.service->config, session, std::move(row_id), std::move(outputs),
                                          std::move(error));
  co_return done;
}

nlohmann::json with_audit_origin(nlohmann::json inputs, const std::optional<std::string>& origin) {
  if (!origin) return inputs;
  if (inputs.is_object()) {
    inputs[std::string(kOriginMember)] = *origin;
    return inputs;
  }
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped[std::string(kOriginMember)] = *origin;
  wrapped["value"] = std::move(inputs);
  return wrapped;
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_audit_row(
    const config::EnvConfig& config, const session::RequestSession& session, AuditCaller caller, std::string tool,
    nlohmann::json inputs) {
  auto client = co_await audit_system_connection(config, session);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto user = user_id_from_record(caller.actor);
  if (!user) {
    log::error(log::kMcpTarget, "target audit missing actor", {{"tool", tool}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  const auto redacted = redact_audit_value(with_audit_origin(std::move(inputs), caller.origin));

  std::string sql(kOpenHead);
  if (caller.caller_module) sql += kOpenCallerModule;
  sql += kOpenTail;
  db::QueryBindings query(*client, std::move(sql));
  query.bind("tool", tool)
      .bind("user", *user)
      .bind("caller_module", caller.caller_module.value_or(std::string()))
      .bind("inputs", to_binding(redacted));
  auto results = co_await db::query_statements(std::move(query));
  if (!results) {
    log::error(log::kMcpTarget, "target audit open failed",
               {{"error", redact_audit_text(results.error().text())}, {"tool", tool}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  auto id = last_record_id(*results);
  if (!id) {
    log::error(log::kMcpTarget, "target audit open returned no id", {{"tool", tool}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  co_return std::move(*id);
}

boost::asio::awaitable<std::expected<void, std::string>> complete_audit_row(
    const config::EnvConfig& config, const session::RequestSession& session, std::string row_id,
    nlohmann::json outputs, std::optional<std::string> error) {
  json::Value error_value;
  if (error) {
    error_value = json::Value::object({json::Member{"class", json::Value::string(std::string(audit_error_category(*error))), {}},
                                       json::Member{"message", json::Value::string(redact_audit_text(*error)), {}}});
  }
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) {
    log::error(log::kMcpTarget, "target audit complete connection failed",
               {{"error", redact_audit_text(client.error().text())}, {"tool_audit", row_id}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  db::QueryBindings query(*client, std::string(kComplete));
  query.bind("id", row_id)
      .bind("outcome", std::string_view(error ? "error" : "ok"))
      .bind("outputs", to_binding(outputs))
      .bind("has_error", error_value.is_object())
      .bind("error", error_value);
  auto results = co_await db::query_statements(std::move(query));
  if (!results) {
    log::error(log::kMcpTarget, "target audit complete failed",
               {{"error", redact_audit_text(results.error().text())}, {"tool_audit", row_id}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUncertain));
  }
  if (!last_record_id(*results)) {
    log::warn(log::kMcpTarget, "target audit complete did not update an open row",
              {{"tool_audit", row_id}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUncertain));
  }
  co_return std::expected<void, std::string>{};
}

std::optional<std::string> record_id_json_text(const json::Value& value) {
  if (value.is_string()) {
    const auto& s = value.as_string();
    if (s.empty() || s == "NONE" || s == "null") return std::nullopt;
    return s;
  }
  if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (auto id = record_id_json_text(item)) return id;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto* id = value.find("id");
  if (id == nullptr) return std::nullopt;
  if (auto rendered = record_id_json_text(*id)) return rendered;
  const auto* tb = value.find("tb");
  if (tb == nullptr || !tb->is_string()) return std::nullopt;
  if (id->is_string()) return tb->as_string() + ":" + id->as_string();
  if (id->is_object()) {
    const auto* inner = id->find("String");
    if (inner != nullptr && inner->is_string()) return tb->as_string() + ":" + inner->as_string();
  }
  return std::nullopt;
}

std::string_view audit_error_category(std::string_view error) {
  if (error.starts_with("use_tool: argument_contract_refused:") ||
      error.starts_with("use_tool: invalid_function_arguments:")) {
    return "validation";
  }
  if (error.starts_with("use_tool: function_missing:") || error.starts_with("use_tool: function_execution_failed:")) {
    return "db";
  }
  if (error.starts_with("use_tool: result_encoding_failed:")) return "internal";
  if (error == "module admission failed for this request") return "auth";
  const auto lower = text::ascii_lower(error);
  if (contains_any(lower, {"roledenied", "permission"})) return "auth";
  if (front::strip_words(lower, {"author"}).find("auth") != std::string::npos) return "auth";
  if (contains_any(lower, {"surrealdb", "database", "query", "transaction conflict"})) return "db";
  if (front::strip_words(lower, {"introspection", "session"}).find("io") != std::string::npos) return "io";
  if (contains_any(lower, {"file", "directory", "path", "spawn", "stat failed"})) return "io";
  if (contains_any(lower, {"invalid", "required", "must", "cannot"})) return "validation";
  return "internal";
}

}  // namespace kavro::audit
