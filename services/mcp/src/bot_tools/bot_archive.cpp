/*
 * Runs the database function that archives or restores a bot in the caller's session, then
 * switches `enabled` on the account named in that function's answer, over a separate system
 * connection. Both handlers check their arguments first and refuse before the audited call begins;
 * otherwise run_archive_state wraps archive_state_body, which takes the two steps in that order.
 * The first step decides the outcome: its failure ends the call with a fixed phrase, while a
 * failure in the second is logged and the call still succeeds.
 */
#include "bot_tools/bot_archive.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "bot_rows/rows.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "db/record_id.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::bot_tools {
namespace {

using njson = nlohmann::json;

// The account changes only when it is the named bot's own agent account.
constexpr std::string_view kSetAgentEnabled =
    "UPDATE fn::record_from_text($id) SET enabled = $enabled WHERE record::tb(id) = 'user' AND kind = 'agent' AND id "
    "IN "
    "(SELECT VALUE db_user FROM bot WHERE IF $key != NONE { key = $key } ELSE { name = $name }) RETURN VALUE id;";
// Fixed text with one $args parameter: the caller's values travel as a bound object and never
// become part of the statement.
constexpr std::string_view kBotArchiveSql = "RETURN fn::bot_archive($args);";
constexpr std::string_view kBotRestoreSql = "RETURN fn::bot_restore($args);";

// Matched as substrings and in this order by bot_archive_refusal_text. The wording has to stay
// equal to what the database functions raise, since a phrase that no longer matches falls back to
// the general message.
constexpr std::array<std::string_view, 7> kArchiveRefusals{
    "no bot by that name",
    "no archived bot by that name",
    "only the creator or an admin may archive this bot",
    "only the creator or an admin may restore this bot",
    "that name is taken; supply new_name",
    "a bot needs a name",
    "bot is archived",
};

// Accepts a bare object or an array whose first element is one, so [{"key":"a"}] and {"key":"a"}
// give the same row. An empty array, a scalar or null gives nullptr. The pointer refers into
// `result` and is valid only while that value lives.
const json::Value* result_row(const json::Value& result) {
  const json::Value* row = &result;
  if (row->is_array() && !row->items().empty()) row = &row->items().front();
  return row->is_object() ? row : nullptr;
}

// A missing or non-text member gives nullopt, but a blank one gives an empty string, so callers
// that need real text must test for both.
std::optional<std::string> row_text(const json::Value& result, std::string_view name) {
  const auto* row = result_row(result);
  const auto* v = row == nullptr ? nullptr : row->find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(text::trim_unicode(v->as_string()));
}

// The function's answer with whether the account followed it.
std::string archive_reply(const json::Value& result, bool updated) {
  const auto* row = result_row(result);
  // With no row there is no object to carry the flag, so the answer is written as it came.
  if (row == nullptr) return json::write_compact(result);
  // A copy, because `result` is const. The reply is the row itself even when the answer was an
  // array: [{"key":"a"}] with `updated` true becomes {"key":"a","agent_user_updated":true}.
  auto members = row->members();
  members.push_back({"agent_user_updated", json::Value::boolean(updated), {}});
  return json::write_compact(json::Value::object(std::move(members)));
}

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_account(std::string_view message, const std::string& error) {
  log::warn(kBotArchiveTarget, message, {{"error", error}});
}

// `context` and `session` are references kept across every suspension, so their owners must
// outlive this coroutine; `args` is owned by its frame.
boost::asio::awaitable<audit::ToolResult> archive_state_body(const tool_kit::ServiceContext& context,
                                                             std::string_view sql, json::Value args, bool enabled,
                                                             std::string_view failed_message,
                                                             request::RequestSession& session) {
  // The row door: a refusal the function raised leaves the session certain.
  const bot_rows::ReplyCaller no_reply_caller;
  auto calling = bot_rows::call_bot_row_function(session, sql, std::move(args), no_reply_caller);
  auto result = co_await std::move(calling);
  // The raw failure text stops here: the caller gets one of the known phrases or the general one.
  // The account has not been touched at this point.
  if (!result) co_return std::unexpected(bot_archive_refusal_text(result.error()));
  bool updated = false;
  auto connecting = audit::audit_system_connection(context.service->config, session);
  auto system = co_await std::move(connecting);
  if (!system) {
    // From here on the function has already succeeded, so trouble with the account is logged and
    // `updated` stays false instead of failing the call.
    warn_account(failed_message, system.error());
  } else {
    auto setting = set_bot_enabled(*system, *result, enabled);
    auto set = co_await std::move(setting);
    if (!set) warn_account(failed_message, set.error());
    // The first test asks whether there is a value at all, the second reads it. Reading it without
    // the first would be undefined when `set` holds an error.
    updated = set && *set;
  }
  co_return archive_reply(*result, updated);
}

// The views are kept in the coroutine frame and in the closure without copying, so `tool`, `sql`
// and `failed_message` must refer to storage that outlives the call; the handlers pass constants
// and literals.
audit::BoxedCall run_archive_state(tool_kit::ServiceContext context, std::string_view tool, njson inputs,
                                   std::string module, std::string_view sql, json::Value args, bool enabled,
                                   std::string_view failed_message) {
  // The closure owns its own `context`, and archive_state_body refers to that copy, so the closure
  // must live until the body has finished. `args` is moved out when it runs, which makes it good
  // for one run.
  audit::ToolBody body = [context, sql, args = std::move(args), enabled,
                          failed_message](request::RequestSession& s) mutable {
    return archive_state_body(context, sql, std::move(args), enabled, failed_message, s);
  };
  audit::AuditedCall call{tool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

json::Value name_args(std::string_view name) {
  return json::Value::object({json::Member{"name", json::Value::string(std::string(name)), {}}});
}

}  // namespace

std::optional<std::string> bot_agent_account(const json::Value& result) { return row_text(result, "db_user"); }

boost::asio::awaitable<std::expected<bool, std::string>> set_bot_enabled(const db::DbClient& system,
                                                                         const json::Value& result, bool enabled) {
  const auto account = bot_agent_account(result);
  // A missing and a blank account are both an ordinary "nothing changed", not an error.
  if (!account || account->empty()) co_return false;
  // Only a user row is named: reading another table's id must not
  // reach that table with the service's rights.
  const auto user = db::read_record_key(*account, "user");
  if (!user) co_return false;
  const auto key = row_text(result, "key");
  const auto name = row_text(result, "name");
  // Without a key or a name the statement could not tell whose agent account this is, so nothing
  // is sent.
  if (!key && !name) co_return false;
  db::QueryBindings query(system, std::string(kSetAgentEnabled));
  // The id is rebuilt from the key under the user table instead of passing on the text the
  // function returned.
  query.bind("id", db::record_id_text("user", *user)).bind("enabled", enabled);
  if (key) {
    query.bind("key", *key);
  } else {
    query.bind("key", json::Value());
  }
  // The statement mentions both $key and $name, so both are bound on either path; the empty name
  // only fills the slot when a key is present.
  query.bind("name", name.value_or(""));
  auto running = db::query_statement(std::move(query));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(done.error().text());
  // The statement returns the id of each row it changed, so an empty array means its conditions
  // excluded the account. An account that already had the wanted `enabled` value still matches and
  // counts as changed.
  co_return done->is_array() && !done->items().empty();
}

std::string bot_archive_refusal_text(std::string_view failure) {
  for (const auto phrase : kArchiveRefusals) {
    // A substring test, because the database may wrap the raised text: "error: bot is archived"
    // yields "bot is archived". Only the phrase is returned, never the text around it.
    if (failure.find(phrase) != std::string_view::npos) return std::string(phrase);
  }
  return std::string(kArchiveStateUnchanged);
}

std::expected<json::Value, std::string> restore_bot_args(std::string_view name,
                                                         const std::optional<std::string>& new_name) {
  const auto trimmed = text::trim_unicode(name);
  if (trimmed.empty()) return std::unexpected(std::string(kRestoreNameRequired));
  std::vector<json::Member> members{{"name", json::Value::string(std::string(trimmed)), {}}};
  // A given but blank new_name is refused, not treated as absent. Length is taken in bytes after
  // trimming, so " a " counts as 1 and fails.
  if (new_name) {
    const auto renamed = text::trim_unicode(*new_name);
    if (renamed.size() < 2 || renamed.size() > 64) return std::unexpected(std::string(kRestoreNewNameLengths));
    members.push_back({"new_name", json::Value::string(std::string(renamed)), {}});
  }
  return json::Value::object(std::move(members));
}

audit::BoxedCall archive_bot_handler(tool_kit::ServiceContext context, tool_kit::ArchiveBotArgs args) {
  // The trimmed name is checked and sent to the function, while the audit inputs below keep the
  // name as it was received.
  const std::string name(text::trim_unicode(args.name));
  if (name.empty() || name.size() > 64) co_return std::unexpected(std::string(kArchiveNameLengths));
  njson inputs{{"module", args.module}, {"name", args.name}};
  // `false` is the value written to `enabled`; the restore handler passes true through the same
  // path.
  auto call = run_archive_state(std::move(context), kArchiveBotTool, std::move(inputs), args.module, kBotArchiveSql,
                                name_args(name), false, "archive_bot: could not disable assigned agent user");
  co_return co_await std::move(call);
}

audit::BoxedCall restore_bot_handler(tool_kit::ServiceContext context, tool_kit::RestoreBotArgs args) {
  auto function_args = restore_bot_args(args.name, args.new_name);
  if (!function_args) co_return std::unexpected(std::move(function_args.error()));
  // An absent new_name is recorded as null, so the audit inputs have the same three members on
  // every call.
  njson inputs{
      {"module", args.module}, {"name", args.name}, {"new_name", args.new_name ? njson(*args.new_name) : njson()}};
  auto call =
      run_archive_state(std::move(context), kRestoreBotTool, std::move(inputs), args.module, kBotRestoreSql,
                        std::move(*function_args), true, "restore_bot: could not re-enable assigned agent user");
  co_return co_await std::move(call);
}

void register_bot_archive_tools(audit::InProcessTools& table) {
  table.insert(audit::in_process_route<tool_kit::ArchiveBotArgs>(
      kArchiveBotTool, &tool_kit::parse_record<tool_kit::ArchiveBotArgs, &tool_kit::deserialize_archive_bot_args>,
      &archive_bot_handler));
  table.insert(audit::in_process_route<tool_kit::RestoreBotArgs>(
      kRestoreBotTool, &tool_kit::parse_record<tool_kit::RestoreBotArgs, &tool_kit::deserialize_restore_bot_args>,
      &restore_bot_handler));
}

}  // namespace kavro::bot_tools
