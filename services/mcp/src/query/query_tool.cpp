/*
 * Runs the query tool from its registered route to its JSON answer. query_call wraps the work in
 * an audited call, whose body, query_body, first screens the text, then classifies it, and only
 * then runs it. Introspection never reaches the database as the caller wrote it: introspect hands
 * it to the live schema view or refuses it. Ordinary statements run on the session's client, whose
 * answer limit and error reporting are changed for the duration of the query. Failures come back
 * as explained text, apart from an oversized answer, which has its own error kind.
 */
#include "query/query_tool.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit/audited_call.hpp"
#include "config/positive_setting.hpp"
#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "http/http_error.hpp"
#include "json/writer.hpp"
#include "module/module_substrate_error.hpp"
#include "query/info_request.hpp"
#include "query/query_failure.hpp"
#include "query/query_screen.hpp"

namespace kavro::query {
namespace {

// Unlike the check behind the live schema view, this one does not look at a pending password
// reset. It decides only which refusal text is given, not whether a schema is shown.
constexpr std::string_view kModuleAdminCheck =
    "RETURN $auth != NONE AND $auth.enabled = true AND $auth.is_admin = true;";

boost::asio::awaitable<audit::ToolResult> introspect(const InfoRequest& request, request::RequestSession& session,
                                                     const config::EnvConfig& config) {
  std::optional<std::string> table;
  if (const auto* named = std::get_if<TableInfo>(&request); named && is_plain_identifier(named->name)) {
    table = named->name;
  } else if (!std::holds_alternative<DatabaseInfo>(request)) {
    // An administrator learns that this form of INFO is unsupported; anyone else gets the general
    // refusal, which does not tell the two reasons apart.
    const bool admin = co_await session_is_module_admin(session);
    if (!admin) co_return std::unexpected(std::string(kInfoUnavailable));
    co_return std::unexpected(std::string(kInfoRequestUnsupported));
  }
  auto answer = co_await query_live_schema(config, session, session.ns, session.database, std::move(table));
  co_return answer;
}

}  // namespace

// A failed request or an answer other than a boolean counts as not being an administrator.
boost::asio::awaitable<bool> session_is_module_admin(const request::RequestSession& session) {
  auto answer = co_await request::request_query(session, std::string(kModuleAdminCheck));
  co_return answer && answer->is_bool() && answer->as_bool();
}

boost::asio::awaitable<audit::ToolResult> query_body(std::string sql, request::RequestSession& session,
                                                     const config::EnvConfig& config) {
  // The screen gets its own copy of the text, because the classification, the run and the failure
  // explanation still need it afterwards.
  auto screening = screen_query_sql_awaited(sql);
  if (auto refusal = co_await std::move(screening)) co_return std::unexpected(std::move(*refusal));
  const auto request = classify_info_request(sql);
  // A mixed text is refused whole before any of it runs, so its ordinary statements have no effect
  // either.
  if (std::holds_alternative<MixedInfo>(request)) co_return std::unexpected(std::string(kInfoMixed));
  if (!std::holds_alternative<NotInfo>(request)) {
    auto answer = co_await introspect(request, session, config);
    co_return answer;
  }
  // The answer is bounded while it is read: a result no tool reply could
  // carry is refused before it fills the service's memory. A text the
  // database refuses whole (one it cannot parse) is told apart from a
  // failure after which what ran is unknown.
  const auto limit = query_answer_limit();
  // These settings stay on the client after the query, so the old values are remembered here and
  // put back before the result is examined; the success path and both error returns then leave the
  // client as it was.
  const auto previous_limit = session.client.answer_limit;
  const bool previous_kinds = session.client.refusals_by_kind;
  session.client.answer_limit = limit;
  session.client.refusals_by_kind = true;
  auto results = co_await request::request_query_statements(session, sql);
  session.client.answer_limit = previous_limit;
  session.client.refusals_by_kind = previous_kinds;
  if (!results) {
    const auto text = results.error().text();
    // The HTTP client stopped reading at the bound; what a statement says
    // (a THROW of the same words) is never of this kind.
    const auto* cause = module::database_cause(results.error());
    if (cause != nullptr && cause->transport == http::HttpErrc::kTooLarge) {
      co_return std::unexpected(audit::ToolError(audit::ToolErrc::kAnswerTooLarge, answer_too_large_text(limit)));
    }
    co_return std::unexpected(explain_query_failure(sql, text));
  }
  co_return json::write_sorted(json::Value::array(std::move(*results)));
}

std::size_t query_answer_limit() {
  return config::positive_setting("KAVRO_QUERY_ANSWER_LIMIT_BYTES", kDefaultQueryAnswerLimit);
}

std::string answer_too_large_text(std::size_t limit) {
  return fmt::format(
      "{} the database's answer to this query passed {} bytes. Select fewer rows or fields "
      "(LIMIT, a narrower SELECT, count() instead of the rows) and run it again.",
      kQueryAnswerTooLarge, limit);
}

audit::BoxedCall query_call(tool_kit::ServiceContext context, tool_kit::SqlArgs args) {
  // The text and the module name are copied for the audit inputs before args.sql is moved into the
  // body below; the other order would record an emptied text.
  nlohmann::json inputs{{"module", args.module}, {"sql", args.sql}};
  std::string module = args.module;
  // The body moves the text out when it runs, so it is good for one run. query_body holds the
  // configuration by reference, which means the service has to stay alive until the awaited call
  // is finished.
  audit::ToolBody body = [sql = std::move(args.sql), service = context.service](request::RequestSession& s) mutable {
    return query_body(std::move(sql), s, service->config);
  };
  audit::AuditedCall call{kQueryTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void insert_query_route(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::SqlArgs>(kQueryTool, parse_query_args, &query_call));
}

}  // namespace kavro::query
