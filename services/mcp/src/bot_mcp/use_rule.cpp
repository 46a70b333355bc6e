/*
 * Decides whether a caller may use a connection by calling the database function the connection
 * names. evaluate_connection_use_rule takes the checked name from connection_use_rule_name, passes
 * the arguments from use_rule_args, runs the query on the caller's session and lets
 * use_rule_answer_allows read the answer.
 */
#include "bot_mcp/use_rule.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "module/module_address.hpp"

namespace kavro::bot_mcp {
namespace {

constexpr std::string_view kUseRulePrefix = "mcp_use_";
constexpr std::size_t kUseRuleMaxBytes = 57;

}  // namespace

// The prefix takes 8 of the 57 bytes and leaves 49 for the rest. "mcp_use_team1" passes,
// "mcp_use_1team" fails on its first own character.
bool is_valid_use_rule_name(std::string_view name) {
  if (!name.starts_with(kUseRulePrefix) || name.size() > kUseRuleMaxBytes) return false;
  const auto own = name.substr(kUseRulePrefix.size());
  if (own.empty() || own[0] < 'a' || own[0] > 'z') return false;
  for (const char c : own) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An invalid name is not reported; it falls back to the default rule just as a missing one does.
std::string connection_use_rule_name(const json::Value& connection) {
  const auto* rule = connection.find("use_rule");
  if (rule != nullptr && rule->is_string() && is_valid_use_rule_name(rule->as_string())) return rule->as_string();
  return std::string(kDefaultUseRule);
}

std::optional<std::string> user_id_from_record(std::string_view record) { return module::parse_user_record_id(record); }

json::Value use_rule_args(const UseRuleCall& call) {
  // Both `bot` and `caller_kind` follow from this one test, so they cannot contradict each other.
  const bool has_bot = !call.bot.empty();
  return json::Value::object({
      {"user", json::Value::string(call.user), {}},
      {"bot", has_bot ? json::Value::string(call.bot) : json::Value(), {}},
      {"caller_kind", json::Value::string(has_bot ? "bot" : "agent"), {}},
      {"connection", json::Value::string(call.connection), {}},
      {"heartbeat", json::Value::boolean(call.heartbeat), {}},
  });
}

bool use_rule_answer_allows(const json::Value& answer) {
  if (answer.is_bool()) return answer.as_bool();
  if (answer.is_array() && !answer.items().empty()) {
    const auto& first = answer.items().front();
    return first.is_bool() && first.as_bool();
  }
  return false;
}

boost::asio::awaitable<bool> evaluate_connection_use_rule(const UseRuleCall& call, const json::Value& connection,
                                                          const request::RequestSession& session) {
  const auto rule = connection_use_rule_name(connection);
  // The rule is called, never inlined: its name passed the check above.
  auto prepared = request::prepare_request_query(session, fmt::format("RETURN fn::{}($args);", rule));
  if (!prepared) co_return false;
  prepared->bindings.bind("args", use_rule_args(call));
  // Created before the wait so that leaving the coroutine in mid-query still marks the session.
  // complete() is called only where the outcome is known: on an answer, or when the database
  // refused the statement.
  request::InFlightGuard guard(prepared->uncertain);
  auto answer = co_await db::query_statement(std::move(prepared->bindings));
  if (answer) {
    guard.complete();
    co_return use_rule_answer_allows(*answer);
  }
  if (answer.error().is_statement_refusal()) {
    guard.complete();
  }
  co_return false;
}

}  // namespace kavro::bot_mcp
