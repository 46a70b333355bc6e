#include "query/query_tool.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/audited_call.hpp"
#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "json/writer.hpp"
#include "query/info_request.hpp"
#include "query/query_failure.hpp"
#include "query/query_screen.hpp"

namespace kavro::query {
namespace {

constexpr std::string_view kModuleAdminCheck =
    "RETURN $auth != NONE AND $auth.enabled = true AND $auth.is_admin = true;";

// A table's own definitions; the rest of its INFO answer (live queries,
// foreign tables) is not schema a caller authors.
constexpr std::string_view kTableMembers[] = {"events", "fields", "indexes"};

boost::asio::awaitable<audit::ToolResult> introspect(const InfoRequest& request, session::RequestSession& session,
                                                     const config::EnvConfig& config) {
  const bool admin = co_await session_is_module_admin(session);
  if (!admin) co_return std::unexpected(std::string(kInfoUnavailable));
  if (std::holds_alternative<DatabaseInfo>(request)) {
    auto answer = co_await live_schema_info(config, session, std::nullopt);
    co_return answer;
  }
  if (const auto* table = std::get_if<TableInfo>(&request); table && is_plain_identifier(table->name)) {
    auto answer = co_await live_schema_info(config, session, table->name);
    co_return answer;
  }
  co_return std::unexpected(std::string(kInfoRequestUnsupported));
}

}  // namespace

boost::asio::awaitable<bool> session_is_module_admin(const session::RequestSession& session) {
  auto answer = co_await session::request_query(session, std::string(kModuleAdminCheck));
  co_return answer && answer->is_bool() && answer->as_bool();
}

boost::asio::awaitable<audit::ToolResult> live_schema_info(const config::EnvConfig& config,
                                                          const session::RequestSession& session,
                                                          std::optional<std::string> table) {
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) co_return std::unexpected(client.error().text());
  // The name passed the plain-identifier check, so it needs no escaping.
  const auto statement = table ? fmt::format("INFO FOR TABLE `{}`;", *table) : std::string("INFO FOR DB;");
  auto results = co_await db::read_live_info(*client, statement);
  if (!results) co_return std::unexpected(results.error().text());
  if (results->empty()) co_return std::unexpected(std::string("INFO returned no result"));
  auto& info = results->front();
  if (!table || !info.is_object()) co_return json::write_sorted(info);
  std::vector<json::Member> kept;
  for (auto& member : info.members()) {
    for (auto name : kTableMembers) {
      if (member.name == name) kept.push_back(std::move(member));
    }
  }
  co_return json::write_sorted(json::Value::object(std::move(kept)));
}

boost::asio::awaitable<audit::ToolResult> query_body(std::string sql, session::RequestSession& session,
                                                    const config::EnvConfig& config) {
  if (auto refusal = screen_query_sql(sql)) co_return std::unexpected(std::move(*refusal));
  const auto request = classify_info_request(sql);
  if (std::holds_alternative<MixedInfo>(request)) co_return std::unexpected(std::string(kInfoMixed));
  if (!std::holds_alternative<NotInfo>(request)) {
    auto answer = co_await introspect(request, session, config);
    co_return answer;
  }
  auto results = co_await session::request_query_statements(session, sql);
  if (!results) co_return std::unexpected(explain_query_failure(sql, results.error().text()));
  co_return json::write_sorted(json::Value::array(std::move(*results)));
}

tools::BoxedCall query_call(tools::ServiceContext context, tools::SqlArgs args) {
  nlohmann::json inputs{{"module", args.module}, {"sql", args.sql}};
  std::string module = args.module;
  audit::ToolBody body = [sql = std::move(args.sql), service = context.service](session::RequestSession& s) mutable {
    return query_body(std::move(sql), s, service->config);
  };
  audit::AuditedCall call{kQueryTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace kavro::query
