/*
 * Resolves built-in tool names and runs those tools in process through one route table, built on
 * first use and kept for the life of the process. dispatch_builtin_tool checks the name, binds the
 * call to the admitted session and hands it to call_builtin_in_process, which looks the route up,
 * starts it and awaits the outcome. The session must stay alive until that await ends, because the
 * context carries a pointer to it.
 */
#include "tools/builtin_dispatch.hpp"

#include <algorithm>
#include <utility>

#include "briefing/briefing_tools.hpp"
#include "tools/in_process_calls.hpp"
#include "tools/tool_record.hpp"

namespace kavro::tools {
namespace {

constexpr std::string_view kHandlerPrefix = "builtin_";
constexpr std::string_view kRefused = "module admission failed for this request";

const InProcessTools& in_process_table() {
  static const InProcessTools table = builtin_in_process_tools();
  return table;
}

bool is_session_tool(std::string_view name) {
  return std::find(std::begin(kSessionTools), std::end(kSessionTools), name) != std::end(kSessionTools);
}

}  // namespace

std::optional<std::string_view> builtin_tool_name(std::string_view handler) {
  if (!handler.starts_with(kHandlerPrefix)) return std::nullopt;
  const auto rest = handler.substr(kHandlerPrefix.size());
  // builtin_tool_names lists the session tools too, so they are turned away before that list is
  // searched: builtin_query gives nothing, while builtin_links gives links. The view returned
  // points into the handler's own text and lives no longer than it.
  if (is_session_tool(rest)) return std::nullopt;
  const auto& names = builtin_tool_names();
  if (std::find(names.begin(), names.end(), rest) != names.end()) return rest;
  if (rest == "web_app_packages" || rest == "build_web_app") return rest;
  return std::nullopt;
}

boost::asio::awaitable<audit::ToolResult> call_builtin_in_process(std::string_view name, nlohmann::json args,
                                                                 const ServiceContext& context) {
  const auto* route = name == "use_tool" ? nullptr : in_process_table().find(name);
  if (route == nullptr) co_return std::unexpected(std::string(kRefused));
  auto boxed = route->start(context, name, std::move(args));
  if (!boxed) co_return std::unexpected(std::move(boxed.error()));
  auto result = co_await std::move(*boxed);
  co_return result;
}

bool reachable_builtin(std::string_view tool) {
  return !is_session_tool(tool) && in_process_table().find(tool) != nullptr;
}

boost::asio::awaitable<audit::ToolResult> dispatch_builtin_tool(std::string tool, nlohmann::json args,
                                                               session::RequestSession& session,
                                                               ServiceContext context) {
  if (!reachable_builtin(tool)) co_return std::unexpected(std::string(kToolUnavailableText));
  if (tool == briefing::kCurrentUserTool) {
    auto described = briefing::describe_current_user(session, briefing::caller_identity(*context.caller));
    auto text = co_await std::move(described);
    co_return text;
  }
  // The tool works on the module that use_tool admitted the caller to,
  // whatever module the arguments name.
  if (!args.is_object()) args = nlohmann::json::object();
  // Writing a string key into a JSON array, number or text throws, which is why other shapes were
  // replaced by an empty object first.
  args["module"] = session.ns;
  context.admitted = &session;
  auto called = call_builtin_in_process(tool, std::move(args), context);
  auto result = co_await std::move(called);
  co_return result;
}

}  // namespace kavro::tools
