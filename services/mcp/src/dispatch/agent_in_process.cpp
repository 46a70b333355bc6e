/*
 * Runs the tool calls a bot makes for a person, or parks them until that person approves.
 * run_bot_tool_call chooses a road by name: outbound connection tools, the native query,
 * find_tools, and declared module tools for the rest. Queries, and declared tools that ask for
 * consent, look for a stored receipt first; without one the outcome is a PendingToolCall, which
 * run_bot_query_tool executes once approved. The sessions used for those checks are ended before
 * the tool runs, because its own road opens another. Refusals and errors come back as finished
 * text, except from run_bot_query_tool, which keeps them apart as errors.
 */
#include "dispatch/agent_in_process.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "bot_mcp/connection_tools.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "dispatch/module_catalogue.hpp"
#include "json/value.hpp"
#include "query/query_screen.hpp"
#include "query/query_tool.hpp"
#include "text/utf8.hpp"
#include "tool_kit/record_parse.hpp"
#include "tool_kit/schema_query_args.hpp"
#include "tool_kit/use_tool_name.hpp"

namespace kavro::dispatch {
namespace {

// Asked for declared tools, with the module and the tool name packed into the one object $args.
constexpr std::string_view kAlwaysAllowedSql = "RETURN fn::tool_is_always_allowed($args);";
// The native receipt is read directly: a query has no declaration whose
// consent could send it through the module's function.
constexpr std::string_view kNativeReceiptSql =
    "RETURN array::len(SELECT VALUE id FROM tool_always_allow WHERE user = $auth.id AND module = $module AND tool = "
    "'query' AND native = true LIMIT 1) > 0;";

// Success and failure both become plain text here, so past this point the two can no longer be
// told apart.
BotToolDone tool_done(const audit::ToolResult& result) { return BotToolDone{result ? *result : result.error().text}; }

BotToolDone tool_done(std::string text) { return BotToolDone{std::move(text)}; }

// The session only served a check; nothing it did needs keeping, so an
// error while ending it is of no consequence to the call.
void end_session(request::RequestSession session) { (void)request::finish_request_session(std::move(session)); }

// Only the boolean true allows.
boost::asio::awaitable<std::expected<bool, std::string>> receipt_allows(const request::RequestSession& session,
                                                                        std::string_view sql,
                                                                        request::Bindings bindings) {
  auto asking = request::request_query(session, std::string(sql), bindings);
  auto answer = co_await std::move(asking);
  // A failed read is reported as an error, not as a missing receipt, so the call ends with that
  // text instead of being parked for approval.
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return answer->is_bool() && answer->as_bool();
}

// Parses, screens, admits and looks up the receipt in that order, then runs the query or parks it.
boost::asio::awaitable<BotToolOutcome> run_bot_query(nlohmann::json input, const std::string& reply_module,
                                                     const tool_kit::ServiceContext& context) {
  auto args =
      tool_kit::parse_record<tool_kit::SqlArgs, &tool_kit::deserialize_sql_args>(query::kQueryTool, std::move(input));
  if (!args) co_return tool_done(std::move(args.error()));
  // Screened before admission, so a refused statement opens no session and is never offered for
  // approval.
  auto screening = query::screen_query_sql_awaited(args->sql);
  if (auto refused = co_await std::move(screening)) co_return tool_done(std::move(*refused));

  // Admission to the queried module comes first even when the receipt is read elsewhere: a person
  // who cannot enter that module is refused now, not after approving.
  auto admitting = audit::admit_for_tool(context, args->module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return tool_done(std::move(admitted.error()));
  // The person's native receipts live in the module the bot answers in.
  if (args->module != reply_module) {
    // For a query on module "b" answered in module "a", the session in "b" is ended and replaced
    // by one in "a", and the receipt sought there still names "b".
    end_session(std::move(*admitted));
    auto readmitting = audit::admit_for_tool(context, reply_module);
    admitted = co_await std::move(readmitting);
    if (!admitted) co_return tool_done(std::move(admitted.error()));
  }
  request::Bindings bindings{{"module", json::Value::string(args->module)}};
  auto checking = receipt_allows(*admitted, kNativeReceiptSql, std::move(bindings));
  auto allowed = co_await std::move(checking);
  end_session(std::move(*admitted));
  if (!allowed) co_return tool_done(std::move(allowed.error()));

  if (*allowed) {
    auto call = query::query_call(tool_kit::clone_service_context(context), std::move(*args));
    auto result = co_await std::move(call);
    co_return tool_done(result);
  }
  // The arguments hold just the SQL and the module travels beside them; run_bot_query_tool refuses
  // native arguments that carry a "module" of their own. The final true marks the call as native.
  nlohmann::json parked{{"sql", std::move(args->sql)}};
  co_return PendingToolCall{std::move(args->module), std::string(query::kQueryTool), std::move(parked), true};
}

// A remote tool of the bot's outbound connections, called as the person the
// bot answers, in a session of its own in the reply's module.
boost::asio::awaitable<BotToolOutcome> run_bot_outbound_tool(BotToolRequest request) {
  auto admitting = audit::admit_for_tool(request.context, request.module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return tool_done(std::move(admitted.error()));
  auto session = std::move(*admitted);
  auto connecting = audit::audit_system_connection(request.context.service->config, session);
  auto client = co_await std::move(connecting);
  // A failed connection still goes through finish_tool_session, which takes the session along with
  // the error.
  if (!client) co_return tool_done(audit::finish_tool_session(std::unexpected(client.error()), std::move(session)));
  const bot_mcp::ConnectionAccess access{*client, session};
  std::string record = request.context.caller->user_record;
  // Input that is not an object, such as null or a list, is replaced by an empty object.
  nlohmann::json arguments = request.input.is_object() ? std::move(request.input) : nlohmann::json::object();
  auto calling = bot_mcp::call_connection_tool(access, std::move(record), std::move(request.bot),
                                               std::move(request.name), std::move(arguments), request.heartbeat);
  auto outcome = co_await std::move(calling);
  // The session is handed over only now because the access above was built from it and the remote
  // call had to finish first.
  co_return tool_done(audit::finish_tool_session(std::move(outcome), std::move(session)));
}

}  // namespace

// Decides between running a declared tool at once and parking it. The declaration is resolved
// before consent is considered, so an unknown tool is refused here instead of being put before the
// person.
boost::asio::awaitable<BotToolOutcome> run_bot_use_tool(tool_kit::UseToolArgs call, tool_kit::ServiceContext context) {
  // An absent module and one of blanks alone both end up empty and are refused; " docs " becomes
  // "docs" for the admission, the receipt and the parked call.
  const std::string module(call.module ? text::trim_unicode(*call.module) : std::string_view());
  if (module.empty()) co_return tool_done(std::string(dispatch::kUseToolModuleRequired));
  auto checked = tool_kit::check_use_tool_name(call.tool);
  if (!checked) co_return tool_done(std::move(checked.error()));
  const std::string tool(*checked);

  const tool_kit::ServiceContext caller = tool_kit::clone_service_context(context);
  auto admitting = audit::admit_for_tool(caller, module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return tool_done(std::move(admitted.error()));
  auto resolving = resolve_declared_tool(*admitted, tool);
  auto declaration = co_await std::move(resolving);
  if (!declaration) {
    end_session(std::move(*admitted));
    co_return tool_done(std::move(declaration.error()));
  }
  // A declaration that does not ask for consent skips the receipt query altogether.
  bool allowed = !declaration->consent_ask;
  if (!allowed) {
    const json::Value receipt_args = json::Value::object(
        {json::Member{"module", json::Value::string(module)}, json::Member{"tool", json::Value::string(tool)}});
    auto checking = receipt_allows(*admitted, kAlwaysAllowedSql, request::Bindings{{"args", receipt_args}});
    auto receipt = co_await std::move(checking);
    if (!receipt) {
      end_session(std::move(*admitted));
      co_return tool_done(std::move(receipt.error()));
    }
    allowed = *receipt;
  }
  // Ended before anything runs: the tool's own road admits afresh.
  end_session(std::move(*admitted));

  if (allowed) {
    auto run = run_use_tool(std::move(call), caller);
    auto result = co_await std::move(run);
    co_return tool_done(result);
  }
  // The closing false marks a declared tool, so after approval run_bot_query_tool sends it through
  // run_use_tool.
  nlohmann::json args = call.args.is_object() ? std::move(call.args) : nlohmann::json::object();
  co_return PendingToolCall{module, tool, std::move(args), false};
}

boost::asio::awaitable<BotToolOutcome> run_bot_tool_call(BotToolRequest request) {
  request.context = tool_kit::clone_service_context(request.context);
  // Set before a road is chosen, so whichever one is taken works with a context that knows the
  // turn.
  request.context.calling_turn = request.turn;
  // A view into request.name, valid while request stays in place: the outbound branch moves the
  // whole request away and must not read it afterwards.
  const std::string_view name = request.name;
  // Tested first, so a name with this prefix goes outbound whatever follows it.
  if (name.starts_with(kOutboundToolPrefix)) {
    auto run = run_bot_outbound_tool(std::move(request));
    auto outcome = co_await std::move(run);
    co_return outcome;
  }
  if (name == query::kQueryTool) {
    auto run = run_bot_query(std::move(request.input), request.module, request.context);
    auto outcome = co_await std::move(run);
    co_return outcome;
  }
  if (name == "find_tools") {
    // Parsed and run by the in-process table's row: the audited handler an
    // MCP client's call runs.
    auto run = call_builtin_in_process(name, std::move(request.input), request.context);
    auto result = co_await std::move(run);
    co_return tool_done(result);
  }
  tool_kit::UseToolArgs call;
  if (name == "use_tool") {
    auto args = tool_kit::parse_record<tool_kit::UseToolArgs, &tool_kit::deserialize_use_tool_args>(
        name, std::move(request.input));
    if (!args) co_return tool_done(std::move(args.error()));
    call = std::move(*args);
  } else {
    // Another name is taken as a declared tool of the reply's module: "add_note" with null input
    // in module "docs" becomes tool "add_note", module "docs", arguments {}. It then passes the
    // same name and consent checks as an explicit use_tool.
    call.tool = request.name;
    call.module = request.module;
    call.args = request.input.is_object() ? std::move(request.input) : nlohmann::json::object();
  }
  auto run = run_bot_use_tool(std::move(call), request.context);
  auto outcome = co_await std::move(run);
  co_return outcome;
}

// Runs a parked call after approval, reading the native flag to choose between the module's
// declared tool and the built-in query. No receipt is looked up on either road, so callers must
// hold the person's approval first.
boost::asio::awaitable<std::expected<std::string, std::string>> run_bot_query_tool(PendingToolCall call,
                                                                                   tool_kit::ServiceContext context) {
  if (!call.native) {
    tool_kit::UseToolArgs use{std::move(call.tool), std::move(call.module), std::move(call.args)};
    auto run = run_use_tool(std::move(use), context);
    auto result = co_await std::move(run);
    if (!result) co_return std::unexpected(std::move(result.error().text));
    co_return std::move(*result);
  }
  // Native approval covers the query tool alone. A "module" inside the arguments is refused
  // because call.module is written under that key below and would silently replace it.
  if (call.tool != query::kQueryTool || !call.args.is_object() || call.args.contains("module")) {
    co_return std::unexpected(std::string(kInvalidNativeApproval));
  }
  // Checked before the move below, since the query's arguments take their module from here.
  if (call.module.empty()) co_return std::unexpected(std::string(kApprovalModuleRequired));
  // The person approved this very text: no screen and no receipt here; the
  // audited handler admits and audits as for any call.
  call.args["module"] = std::move(call.module);
  // Named: the call keeps a reference to it until it is awaited.
  const tool_kit::ServiceContext approved = tool_kit::clone_service_context(context);
  auto run = call_builtin_in_process(query::kQueryTool, std::move(call.args), approved);
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(std::move(result.error().text));
  co_return std::move(*result);
}

}  // namespace kavro::dispatch
