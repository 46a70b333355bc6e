#pragma once
// The mcp_audit row of one audited call: opened with outcome "open" and the
// redacted inputs before the work runs, completed once with "ok" or "error"
// after it. Both writes go through the target module's system connection,
// since record users may neither create nor change audit rows.

#include <optional>
#include <string>
#include <string_view>
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "session/request_session.hpp"
#include "tools/service_context.hpp"

namespace kavro::audit {

inline constexpr std::string_view kAttributionUnavailable = "access attribution unavailable";
inline constexpr std::string_view kAttributionUncertain = "access attribution outcome is uncertain";
// The member the caller's audit origin is recorded under.
inline constexpr std::string_view kOriginMember = "_kavro_origin";

// The system connection of the module the session is in; a failure is logged
// and answered with kAttributionUnavailable.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, std::string>> audit_system_connection(
    const config::EnvConfig& config, const session::RequestSession& session);

// What opening a row needs to know about the caller.
struct AuditCaller {
  std::string actor;                         // "user:<id>"
  std::optional<std::string> caller_module;  // from the sealed client registration; informative only
  std::optional<std::string> origin;         // the access token's audit origin
};

// The row id text, or the text the call fails with.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> open_audit_row(
    const config::EnvConfig& config, const session::RequestSession& session, AuditCaller caller, std::string tool,
    nlohmann::json inputs);

// Completes the row once: a second completion, or one of a row that never
// existed, fails with kAttributionUncertain.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> complete_audit_row(
    const config::EnvConfig& config, const session::RequestSession& session, std::string row_id,
    nlohmann::json outputs, std::optional<std::string> error);

// The same two operations for a tool call: the caller, its actor record,
// caller module and audit origin come from the context.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> open_tool_audit(
    const tools::ServiceContext& context, std::string tool, nlohmann::json inputs,
    const session::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> complete_tool_audit(
    const tools::ServiceContext& context, const session::RequestSession& session, std::string row_id,
    nlohmann::json outputs, std::optional<std::string> error);

// The inputs with the origin recorded: set on an object, wrapping anything else
// as {"_kavro_origin": origin, "value": inputs}.
[[nodiscard]] nlohmann::json with_audit_origin(nlohmann::json inputs, const std::optional<std::string>& origin);

// The record id a statement result names, if any.
[[nodiscard]] std::optional<std::string> record_id_json_text(const json::Value& value);

// "validation", "db", "auth", "io" or "internal".
[[nodiscard]] std::string_view audit_error_category(std::string_view error);

}  // namespace kavro::audit
