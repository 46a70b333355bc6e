/*
 * Serves the tools that list, save and remove a bot's MCP connections and that begin and finish an
 * OAuth sign-in for one. Each boxed function builds the audit inputs and copies the module name,
 * then gives its arguments and a body coroutine to boxed_connection_call, which runs that body
 * inside the audited call. The list, save and remove bodies reach the database through
 * call_connection_function with the session they are given; the OAuth bodies hand over to bot_mcp.
 */
#include "bot_tools/bot_mcp_tools.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "bot_mcp/client_secret.hpp"
#include "bot_mcp/connections.hpp"
#include "bot_mcp/destination.hpp"
#include "bot_mcp/oauth_sign_in.hpp"
#include "bot_rows/rows.hpp"
#include "json/writer.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::bot_tools {
namespace {

using njson = nlohmann::json;

// All three statements take one bound $args object, so a connection or bot name is never spliced
// into the query text.
constexpr std::string_view kToolListConnections = "RETURN fn::bot_mcp_list($args);";
constexpr std::string_view kToolSaveConnection = "RETURN fn::bot_mcp_save($args);";
constexpr std::string_view kToolRemoveConnection = "RETURN fn::bot_mcp_remove($args);";

// An absent value becomes JSON null, which keeps the member in the audit inputs instead of
// dropping it.
njson optional_input(const std::optional<std::string>& value) { return value ? njson(*value) : njson(); }

// Outside the coroutines: g++ 12 cannot build initializer lists in one.
json::Value connection_name_args(const std::optional<std::string>& name, const std::optional<std::string>& bot) {
  // Absent members are left out, not sent as null: a name without a bot gives {"name":"x"}, and
  // neither gives an empty object.
  std::vector<json::Member> members;
  if (name) members.push_back({"name", json::Value::string(*name), {}});
  if (bot) members.push_back({"bot", json::Value::string(*bot), {}});
  return json::Value::object(std::move(members));
}

boost::asio::awaitable<audit::ToolResult> call_connection_function(const request::RequestSession& session,
                                                                   std::string_view statement, json::Value args) {
  // Default-constructed, so it carries no caller for a reply. It is a local of this coroutine and
  // therefore lives until the awaited call has finished.
  const bot_rows::ReplyCaller no_reply_caller;
  auto calling = bot_rows::call_bot_row_function(session, statement, std::move(args), no_reply_caller);
  auto answer = co_await std::move(calling);
  // The failure text passes through unchanged, unlike the archive tools, which reduce it to known
  // phrases.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return json::write_compact(*answer);
}

// The row's inputs: every member of the record, absent ones null; the
// audited call redacts the credential members by their names.
njson connection_save_inputs(const tool_kit::BotMcpSaveArgs& a) {
  auto texts = [](const std::optional<std::vector<std::string>>& v) { return v ? njson(*v) : njson(); };
  auto flag = [](std::optional<bool> v) { return v ? njson(*v) : njson(); };
  // The member names matter beyond this function: redaction goes by name, so renaming `bearer` or
  // `client_secret` here would break that match. A new member of the record must be added by hand
  // to show up in the row.
  return njson{{"module", a.module},
               {"name", a.name},
               {"url", optional_input(a.url)},
               {"auth", optional_input(a.auth)},
               {"setup_url", optional_input(a.setup_url)},
               {"bot", optional_input(a.bot)},
               {"tools", texts(a.tools)},
               {"enabled", flag(a.enabled)},
               {"bearer", optional_input(a.bearer)},
               {"use_rule", optional_input(a.use_rule)},
               {"allow_private", flag(a.allow_private)},
               {"client_id", optional_input(a.client_id)},
               {"client_secret", optional_input(a.client_secret)},
               {"scopes", texts(a.scopes)}};
}

// The body shared by every tool here. Callers must spell out Args, because it cannot be deduced
// from a plain function passed as the std::function. Everything but the `tool` view is taken by
// value: the callers return this coroutine at once, and their own locals are gone before it
// finishes.
template <class Args>
audit::BoxedCall boxed_connection_call(
    tool_kit::ServiceContext context, std::string_view tool, njson inputs, std::string module,
    std::function<boost::asio::awaitable<audit::ToolResult>(Args, request::RequestSession&)> run, Args args) {
  // Running the body moves `args` out of the closure, so it can be run once.
  audit::ToolBody body = [args = std::move(args), run = std::move(run)](request::RequestSession& s) mutable {
    return run(std::move(args), s);
  };
  audit::AuditedCall call{tool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

// Not a coroutine itself: it prepares the inputs and returns the one boxed_connection_call
// creates.
audit::BoxedCall boxed_bot_mcp_list(tool_kit::ServiceContext context, tool_kit::BotMcpBotArgs args) {
  njson inputs{{"module", args.module}, {"bot", optional_input(args.bot)}};
  // Copied in a statement of its own because `args` is moved in the call below, where the order in
  // which arguments are evaluated is not fixed.
  std::string module = args.module;
  return boxed_connection_call<tool_kit::BotMcpBotArgs>(std::move(context), kBotMcpListTool, std::move(inputs),
                                                        std::move(module), bot_mcp_list_body, std::move(args));
}

audit::BoxedCall boxed_bot_mcp_save(tool_kit::ServiceContext context, tool_kit::BotMcpSaveArgs args) {
  // Must come before the move of `args`, since the inputs are read from the same record the body
  // will consume.
  njson inputs = connection_save_inputs(args);
  std::string module = args.module;
  return boxed_connection_call<tool_kit::BotMcpSaveArgs>(std::move(context), kBotMcpSaveTool, std::move(inputs),
                                                         std::move(module), bot_mcp_save_body, std::move(args));
}

audit::BoxedCall boxed_bot_mcp_remove(tool_kit::ServiceContext context, tool_kit::BotMcpNamedArgs args) {
  njson inputs{{"module", args.module}, {"name", args.name}, {"bot", optional_input(args.bot)}};
  std::string module = args.module;
  return boxed_connection_call<tool_kit::BotMcpNamedArgs>(std::move(context), kBotMcpRemoveTool, std::move(inputs),
                                                          std::move(module), bot_mcp_remove_body, std::move(args));
}

// Gives bot_mcp's coroutine the argument and result types that boxed_connection_call expects of a
// body.
boost::asio::awaitable<audit::ToolResult> oauth_begin_body(tool_kit::BotMcpOAuthBeginArgs args,
                                                           request::RequestSession& session) {
  auto beginning = bot_mcp::bot_mcp_oauth_begin_body(std::move(args), session);
  auto begun = co_await std::move(beginning);
  co_return begun;
}

// Unpacks the record, as finish_connection_oauth takes the name and the callback URL separately.
// The URL arrives here whole; only the audit inputs hold the shortened one.
boost::asio::awaitable<audit::ToolResult> oauth_finish_body(tool_kit::BotMcpOAuthFinishArgs args,
                                                            request::RequestSession& session) {
  auto finishing = bot_mcp::finish_connection_oauth(std::move(args.name), std::move(args.callback_url), session);
  auto finished = co_await std::move(finishing);
  co_return finished;
}

// Same rule as optional_input, for lists and flags: null when absent, so an explicit false stays
// distinct from "not given".
njson optional_texts(const std::optional<std::vector<std::string>>& v) { return v ? njson(*v) : njson(); }
njson optional_flag(std::optional<bool> v) { return v ? njson(*v) : njson(); }

audit::BoxedCall boxed_bot_mcp_oauth_begin(tool_kit::ServiceContext context, tool_kit::BotMcpOAuthBeginArgs args) {
  // Absent options are recorded as null. `client_secret` keeps the same member name as in the save
  // inputs, which the redaction by name depends on.
  njson inputs{{"module", args.module},
               {"name", args.name},
               {"url", args.url},
               {"redirect_uri", args.redirect_uri},
               {"bot", optional_input(args.bot)},
               {"tools", optional_texts(args.tools)},
               {"enabled", optional_flag(args.enabled)},
               {"use_rule", optional_input(args.use_rule)},
               {"allow_private", optional_flag(args.allow_private)},
               {"client_id", optional_input(args.client_id)},
               {"client_secret", optional_input(args.client_secret)},
               {"scopes", optional_texts(args.scopes)}};
  std::string module = args.module;
  return boxed_connection_call<tool_kit::BotMcpOAuthBeginArgs>(std::move(context), kBotMcpOAuthBeginTool,
                                                               std::move(inputs), std::move(module), oauth_begin_body,
                                                               std::move(args));
}

audit::BoxedCall boxed_bot_mcp_oauth_finish(tool_kit::ServiceContext context, tool_kit::BotMcpOAuthFinishArgs args) {
  // The pasted URL's query holds the code and state: the row keeps the address only.
  const auto query = args.callback_url.find('?');
  // With "cb?code=1" the '?' is at 2 and "cb" is kept. Without a '?' find returns npos and substr
  // keeps the whole text.
  njson inputs{{"module", args.module}, {"name", args.name}, {"callback_url", args.callback_url.substr(0, query)}};
  std::string module = args.module;
  return boxed_connection_call<tool_kit::BotMcpOAuthFinishArgs>(std::move(context), kBotMcpOAuthFinishTool,
                                                                std::move(inputs), std::move(module), oauth_finish_body,
                                                                std::move(args));
}

}  // namespace

// Returns the refusal text, or nullopt when the save may go on. A save without a url has no
// address to check, and an absent allow_private counts as false.
std::optional<std::string> bot_mcp_save_refusal(const tool_kit::BotMcpSaveArgs& args) {
  if (!args.url) return std::nullopt;
  return bot_mcp::check_connection_address(*args.url, args.allow_private.value_or(false), std::nullopt);
}

boost::asio::awaitable<audit::ToolResult> bot_mcp_list_body(tool_kit::BotMcpBotArgs args,
                                                            request::RequestSession& session) {
  // No name is passed: the optional bot is the only filter the list function receives.
  auto calling = call_connection_function(session, kToolListConnections, connection_name_args(std::nullopt, args.bot));
  auto answer = co_await std::move(calling);
  co_return answer;
}

boost::asio::awaitable<audit::ToolResult> bot_mcp_save_body(tool_kit::BotMcpSaveArgs args,
                                                            request::RequestSession& session) {
  // Checked inside the audited body and ahead of any database call, so a refused address changes
  // nothing yet still comes back through the audited call.
  if (auto refused = bot_mcp_save_refusal(args)) co_return std::unexpected(std::move(*refused));
  // save_function_args reads `args` here, so this must stay ahead of the line that moves
  // client_secret out.
  auto saving = call_connection_function(session, kToolSaveConnection, bot_mcp::save_function_args(args));
  auto saved = co_await std::move(saving);
  // The secret is stored only after the connection itself was saved; a failed save ends here
  // without touching it.
  if (!saved) co_return saved;
  auto storing = bot_mcp::store_connection_client_secret(std::move(args.client_secret), args.name, session);
  auto stored = co_await std::move(storing);
  // A failure to store the secret becomes the result of the whole call, although the save function
  // has already succeeded.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // On success the reply is the save function's answer; nothing from the secret step is added to
  // it.
  co_return saved;
}

boost::asio::awaitable<audit::ToolResult> bot_mcp_remove_body(tool_kit::BotMcpNamedArgs args,
                                                              request::RequestSession& session) {
  // The name is always sent for a removal, while the bot is sent only when given.
  auto calling = call_connection_function(session, kToolRemoveConnection, connection_name_args(args.name, args.bot));
  auto answer = co_await std::move(calling);
  co_return answer;
}

// Each route ties a tool name to the parser for its record type and to the boxed function taking
// that same type. The three must agree, so a new tool needs its own record, deserializer and boxed
// function.
void insert_bot_mcp_routes(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::BotMcpBotArgs>(
      kBotMcpListTool, tool_kit::parse_record<tool_kit::BotMcpBotArgs, tool_kit::deserialize_bot_mcp_bot_args>,
      boxed_bot_mcp_list));
  tools.insert(audit::in_process_route<tool_kit::BotMcpSaveArgs>(
      kBotMcpSaveTool, tool_kit::parse_record<tool_kit::BotMcpSaveArgs, tool_kit::deserialize_bot_mcp_save_args>,
      boxed_bot_mcp_save));
  tools.insert(audit::in_process_route<tool_kit::BotMcpNamedArgs>(
      kBotMcpRemoveTool, tool_kit::parse_record<tool_kit::BotMcpNamedArgs, tool_kit::deserialize_bot_mcp_named_args>,
      boxed_bot_mcp_remove));
  tools.insert(audit::in_process_route<tool_kit::BotMcpOAuthBeginArgs>(
      kBotMcpOAuthBeginTool,
      tool_kit::parse_record<tool_kit::BotMcpOAuthBeginArgs, tool_kit::deserialize_bot_mcp_oauth_begin_args>,
      boxed_bot_mcp_oauth_begin));
  tools.insert(audit::in_process_route<tool_kit::BotMcpOAuthFinishArgs>(
      kBotMcpOAuthFinishTool,
      tool_kit::parse_record<tool_kit::BotMcpOAuthFinishArgs, tool_kit::deserialize_bot_mcp_oauth_finish_args>,
      boxed_bot_mcp_oauth_finish));
}

}  // namespace kavro::bot_tools
