/*
 * Builds the routes an MCP session calls and turns what the tools answer into MCP results. A route
 * pairs a tool's record with a closure holding the session's caller; on a call, route_call settles
 * whose call it is, a coroutine reads the arguments, service_context_of makes the context, and the
 * handler's answer goes through text_call_result. Unreadable arguments end as a protocol error,
 * while a tool's own failure is a normal result marked isError. tool_router fills the table, and
 * keep_session_tools can then cut it down to the session tools.
 */
#include "tool_table/tool_router.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai_tools/ai_integration_tool.hpp"
#include "bot_tools/bot_archive.hpp"
#include "bot_tools/bot_ask_tool.hpp"
#include "catalogue/find_tools.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/connected_tools.hpp"
#include "invariant/assert.hpp"
#include "query/query_tool.hpp"
#include "tool_kit/ai_integration_args.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/schema_query_args.hpp"
#include "tool_kit/tool_result_cap.hpp"
#include "tool_table/tool_server.hpp"

namespace kavro::tool_table {

namespace {

using njson = nlohmann::json;

// What one call runs with: the caller its own request admitted (the
// session's first one for calls that carry none), the scope the MCP endpoint
// set on that request, and the call's cancellation.
struct RouteCall {
  RouteCaller who;
  // An owning handle, since the service context takes just the raw pointer. In the coroutines
  // below the RouteCall is a parameter held in the frame, which keeps the scope alive until the
  // call has finished.
  tool_kit::SharedRequestScope scope;
  async::StopSignal cancelled;
};

// Copies what the call needs out of the context, so the coroutine that receives the result depends
// on neither `ctx` nor the closure.
RouteCall route_call(const RouteCaller& who, const mcp::CallContext& ctx) {
  RouteCall call{who, nullptr, ctx.cancelled};
  if (const auto* scope = ctx.extensions->get<tool_kit::SharedRequestScope>()) call.scope = *scope;
  // If the session began with caller A and this request carries B, the call runs as B; with no
  // RequestCaller, or one whose caller is null, it stays A.
  if (const auto* own = ctx.extensions->get<RequestCaller>(); own != nullptr && own->caller)
    call.who.caller = own->caller;
  return call;
}

// Moves the caller and the service out of `call`, so use it once per RouteCall. The scope and the
// stop signal stay behind in `call`.
tool_kit::ServiceContext service_context_of(RouteCall& call) {
  tool_kit::ServiceContext context{std::move(call.who.caller), std::move(call.who.service), call.scope.get()};
  context.cancelled = call.cancelled;
  return context;
}

// Unreadable arguments are the protocol's invalid-params error: nobody is
// admitted and no audit row is written.
boost::asio::awaitable<std::expected<njson, mcp::RpcError>> run_query_route(RouteCall route, njson arguments) {
  auto args = tool_kit::deserialize_sql_args(arguments);
  if (!args) co_return std::unexpected(tool_kit::arguments_error(args.error()));
  auto call = query::query_call(service_context_of(route), std::move(*args));
  const auto result = co_await std::move(call);
  // A failed tool call also ends here, as a result with isError set; the unexpected branch above
  // is for unreadable arguments alone.
  co_return text_call_result(result);
}

// Looked up once: every session lists the same record.
const tool_kit::ToolRecord& builtin_record(std::string_view name) {
  static const std::vector<tool_kit::ToolRecord> records = tool_kit::builtin_tool_records();
  const auto it =
      std::find_if(records.begin(), records.end(), [name](const tool_kit::ToolRecord& r) { return r.name == name; });
  // A route whose name has no record fails here, while the router is being built, not later when a
  // client calls the tool.
  KAVRO_ASSERT(it != records.end(), "every routed built-in tool has a record");
  return *it;
}

// The pattern of the route builders here: the closure keeps its own copy of the session's caller
// and is no coroutine itself; it passes a fresh RouteCall by value to one that is.
Route query_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_query_route(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record(query::kQueryTool), std::move(call)};
}

// use_tool runs the named tool in process, inside its own audited row; the
// tool's handler, when a built-in one, writes its own row too.
boost::asio::awaitable<std::expected<njson, mcp::RpcError>> run_use_tool_route(RouteCall route, njson arguments) {
  // A call without a module gets past this reader, so it is not answered as invalid params.
  auto args = tool_kit::deserialize_use_tool_args(arguments);
  if (!args) co_return std::unexpected(tool_kit::arguments_error(args.error()));
  auto call = dispatch::run_use_tool(std::move(*args), service_context_of(route));
  const auto result = co_await std::move(call);
  co_return text_call_result(result);
}

boost::asio::awaitable<std::expected<njson, mcp::RpcError>> run_find_tools_route(RouteCall route, njson arguments) {
  auto args = tool_kit::deserialize_find_tools_args(arguments);
  if (!args) co_return std::unexpected(tool_kit::arguments_error(args.error()));
  // A named local, so the context stays in this frame until the awaited handler is done.
  tool_kit::ServiceContext context = service_context_of(route);
  auto call = catalogue::find_tools_handler(context, std::move(*args));
  const auto result = co_await std::move(call);
  co_return text_call_result(result);
}

Route find_tools_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_find_tools_route(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record("find_tools"), std::move(call)};
}

// One road for the tools whose route reads a record and runs its audited handler.
template <class Args, std::expected<Args, std::string> (*Read)(const njson&),
          audit::BoxedCall (*Handle)(tool_kit::ServiceContext, Args)>
boost::asio::awaitable<std::expected<njson, mcp::RpcError>> run_record_route(RouteCall route, njson arguments) {
  // Read and Handle are fixed at compile time and tied together by Args, so a reader paired with
  // another tool's handler does not compile.
  auto args = Read(arguments);
  if (!args) co_return std::unexpected(tool_kit::arguments_error(args.error()));
  auto call = Handle(service_context_of(route), std::move(*args));
  const auto result = co_await std::move(call);
  co_return text_call_result(result);
}

Route ai_integration_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_record_route<tool_kit::AiIntegrationArgs, &tool_kit::deserialize_ai_integration_args,
                            &ai_tools::ai_integration_handler>(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record(ai_tools::kAiIntegrationTool), std::move(call)};
}

Route bot_ask_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_record_route<tool_kit::BotAskArgs, &tool_kit::deserialize_bot_ask_args, &bot_tools::bot_ask_handler>(
        route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record(bot_tools::kBotAskTool), std::move(call)};
}

Route archive_bot_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_record_route<tool_kit::ArchiveBotArgs, &tool_kit::deserialize_archive_bot_args,
                            &bot_tools::archive_bot_handler>(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record(bot_tools::kArchiveBotTool), std::move(call)};
}

Route restore_bot_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_record_route<tool_kit::RestoreBotArgs, &tool_kit::deserialize_restore_bot_args,
                            &bot_tools::restore_bot_handler>(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record(bot_tools::kRestoreBotTool), std::move(call)};
}

Route use_tool_route(RouteCaller who) {
  ToolCall call = [who = std::move(who)](mcp::CallContext& ctx, njson arguments) {
    return run_use_tool_route(route_call(who, ctx), std::move(arguments));
  };
  return Route{builtin_record("use_tool"), std::move(call)};
}

}  // namespace

// A route whose name is already in the table replaces the earlier one without notice.
void ToolRouter::insert(Route route) {
  const auto name = route.record.name;
  routes_.insert_or_assign(name, std::move(route));
}

std::optional<Route> ToolRouter::remove(std::string_view name) {
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry.
  Route out = std::move(it->second);
  routes_.erase(it);
  return out;
}

// The pointer leads into the table: do not keep it past a removal of that name.
const Route* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<tool_kit::ToolRecord> ToolRouter::list() const {
  std::vector<tool_kit::ToolRecord> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.record);
  // Sorting keeps the listing independent of the order in which the routes were inserted.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

ToolRouter tool_router(RouteCaller who) {
  ToolRouter router;
  router.insert(ai_integration_route(who));
  router.insert(find_tools_route(who));
  router.insert(use_tool_route(who));
  router.insert(query_route(who));
  router.insert(archive_bot_route(who));
  router.insert(restore_bot_route(who));
  // The last use of `who`, hence the move. A route added after this line would capture a
  // moved-from caller.
  router.insert(bot_ask_route(std::move(who)));
  return router;
}

nlohmann::json text_call_result(const audit::ToolResult& result) {
  // Success and failure texts pass the same cap, so a long error message is cut like any other
  // result.
  std::string text = tool_kit::cap_tool_result_text(result ? *result : result.error().text);
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                        {"isError", !result}};
}

// Each hook holds its own copy of `who` and settles the caller anew per call, by the same rule as
// the built-in routes. The name and arguments of a connected tool are passed on unread.
dispatch::ConnectionToolHooks connection_tool_hooks(RouteCaller who) {
  dispatch::ConnectionToolHooks hooks;
  hooks.discover = [who](mcp::CallContext& ctx) {
    auto call = route_call(who, ctx);
    return dispatch::discover_connection_tools(service_context_of(call));
  };
  hooks.call = [who](mcp::CallContext& ctx, std::string name, njson arguments) {
    auto call = route_call(who, ctx);
    return dispatch::call_connected_tool(service_context_of(call), std::move(name), std::move(arguments));
  };
  return hooks;
}

// Works by removal: of the 34 built-in names just find_tools, use_tool and query are spared, and a
// route under a name outside that list is left alone. A name the router lacks does no harm, as
// remove then returns nullopt.
void keep_session_tools(ToolRouter& router) {
  for (auto name : tool_kit::builtin_tool_names()) {
    if (std::find(std::begin(tool_kit::kSessionTools), std::end(tool_kit::kSessionTools), name) ==
        std::end(tool_kit::kSessionTools)) {
      (void)router.remove(name);
    }
  }
}

}  // namespace kavro::tool_table
