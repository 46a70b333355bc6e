/*
 * Takes one use_tool call from the declaration a module published to the code that does the work.
 * run_use_tool gives run_use_tool_inline a dispatcher; once the caller is admitted, it calls
 * dispatch_declared_tool, which resolves the tool and branches on its handler: a database
 * function, the caller's description, a web app tool or a route from the table. The use_tool audit
 * row travels beside the call in a shared RowHandoff, and the admitted session is lent by
 * reference, so both must outlive the awaited work. Failures come back as error text in the
 * ToolResult.
 */
#include "dispatch/builtin_dispatch.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "briefing/briefing_tools.hpp"
#include "dispatch/in_process_calls.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "dispatch/module_catalogue.hpp"
#include "documents/document_tools.hpp"
#include "file_tools/file_change_bodies.hpp"
#include "file_tools/list_directory.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "limit_settings/settings_value.hpp"
#include "session/tool_call_admission.hpp"
#include "tool_kit/declared_tool_call.hpp"
#include "tool_kit/tool_record.hpp"
#include "web_app_tools/web_app_tools.hpp"

namespace kavro::dispatch {
namespace {

constexpr std::string_view kHandlerPrefix = "builtin_";

// Built on the first call and kept until the process ends, so later lookups share one table and a
// route found in it stays usable.
const audit::InProcessTools& in_process_table() {
  static const audit::InProcessTools table = builtin_in_process_tools();
  return table;
}

bool is_session_tool(std::string_view name) {
  return std::find(std::begin(tool_kit::kSessionTools), std::end(tool_kit::kSessionTools), name) !=
         std::end(tool_kit::kSessionTools);
}

// The function call of a declaration just resolved in this session.
boost::asio::awaitable<audit::ToolResult> run_declared_function(const ToolDeclaration& declaration, nlohmann::json args,
                                                                const request::RequestSession& session) {
  // Null, an array or a scalar counts as no arguments, so the schema check below sees {} and still
  // reports missing required members.
  if (!args.is_object()) args = nlohmann::json::object();
  auto accepted = tool_kit::check_declared_arguments(declaration.input_schema, args);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  auto statement = tool_kit::handler_call_statement(declaration.handler);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  // The arguments reach the database as the bound value $args; the statement text is built from
  // the handler alone.
  auto bound = json::from_nlohmann(args);
  if (!bound) co_return std::unexpected(std::string(session::kAdmissionFailedText));
  request::Bindings bindings;
  bindings.emplace_back("args", std::move(*bound));
  auto answer = co_await request::request_query(session, std::move(*statement), bindings);
  if (!answer) {
    // A statement the database refused changed nothing: the request's later
    // steps (the audit row's completion) still run.
    if (tool_kit::is_answered_statement_error(answer.error())) session.uncertain->store(false);
    co_return std::unexpected(tool_kit::translate_function_error(answer.error()));
  }
  try {
    co_return json::write_compact(*answer);
  } catch (const std::exception&) {
    // The function has already run by now, so this text reports a result that could not be
    // written, not a call that did not happen.
    co_return std::unexpected(
        std::string("use_tool: result_encoding_failed: the custom function result could not be encoded"));
  }
}

}  // namespace

// The returned view points into handler, so the handler's string must outlive it.
// "builtin_search_files" is cut to "search_files" and looked up; "builtin_query" is cut to
// "query", a session tool, and gives nothing, which sends dispatch_declared_tool down the database
// function path.
std::optional<std::string_view> builtin_tool_name(std::string_view handler) {
  if (!handler.starts_with(kHandlerPrefix)) return std::nullopt;
  const auto rest = handler.substr(kHandlerPrefix.size());
  if (is_session_tool(rest)) return std::nullopt;
  const auto& names = tool_kit::builtin_tool_names();
  if (std::find(names.begin(), names.end(), rest) != names.end()) return rest;
  if (rest == "web_app_packages" || rest == "build_web_app") return rest;
  return std::nullopt;
}

boost::asio::awaitable<audit::ToolResult> call_builtin_in_process(std::string_view name, nlohmann::json args,
                                                                  const tool_kit::ServiceContext& context) {
  // use_tool is turned away before the lookup, so a built-in call cannot start another use_tool
  // through this path.
  const auto* route = name == "use_tool" ? nullptr : in_process_table().find(name);
  if (route == nullptr) co_return std::unexpected(std::string(session::kAdmissionFailedText));
  // start parses the arguments and returns the handler's work unstarted; a refusal here means that
  // nothing has run.
  auto boxed = route->start(context, name, std::move(args));
  if (!boxed) co_return std::unexpected(std::move(boxed.error()));
  auto result = co_await std::move(*boxed);
  co_return result;
}

// Stricter than call_builtin_in_process, which by itself turns away only use_tool and names
// without a route.
bool reachable_builtin(std::string_view tool) {
  return !is_session_tool(tool) && in_process_table().find(tool) != nullptr;
}

// Does not consult builtin_tool_name: whatever handler the declaration holds is called as a
// database function.
boost::asio::awaitable<audit::ToolResult> call_declared_function(std::string tool, nlohmann::json args,
                                                                 request::RequestSession& session) {
  auto declaration = co_await resolve_declared_tool(session, std::move(tool));
  if (!declaration) co_return std::unexpected(std::move(declaration.error()));
  // run_declared_function keeps a reference to the declaration, which lives in this coroutine's
  // frame until the await below ends.
  auto called = run_declared_function(*declaration, std::move(args), session);
  auto result = co_await std::move(called);
  co_return result;
}

boost::asio::awaitable<audit::ToolResult> dispatch_declared_tool(std::string tool, nlohmann::json args,
                                                                 request::RequestSession& session,
                                                                 tool_kit::ServiceContext context) {
  auto declaration = co_await resolve_declared_tool(session, tool);
  if (!declaration) co_return std::unexpected(std::move(declaration.error()));
  // This view points into declaration->handler, so the declaration must stay unchanged while
  // builtin is in use.
  const auto builtin = builtin_tool_name(declaration->handler);
  const bool shares_row = builtin && *builtin != briefing::kCurrentUserTool;
  if (!shares_row && context.joined_row != nullptr) {
    // This work runs in use_tool's own session and must find its row open.
    auto opened = co_await context.joined_row->open_alone();
    // Without its audit row the call stops here, before the function or the caller's description
    // has started.
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  if (!builtin) {
    // The declaration was just read in this session: it is the current one.
    auto called = run_declared_function(*declaration, std::move(args), session);
    auto result = co_await std::move(called);
    co_return result;
  }
  if (*builtin == briefing::kCurrentUserTool) {
    // Needs a non-null context.caller; the identity comes from the caller, not from the tool's
    // arguments, which are ignored.
    auto described = briefing::describe_current_user(session, briefing::caller_identity(*context.caller));
    auto text = co_await std::move(described);
    co_return text;
  }
  if (*builtin == "web_app_packages" || *builtin == "build_web_app") {
    if (!args.is_object()) args = nlohmann::json::object();
    std::expected<nlohmann::json, std::string> outcome;
    if (*builtin == "web_app_packages") {
      auto parsed = tool_kit::parse_in_process_web_app_packages_args(std::move(args));
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      auto managing = web_app_tools::manage_web_app_packages(session, std::move(*parsed));
      outcome = co_await std::move(managing);
    } else {
      // Parsed only so that bad arguments are refused; build_web_app itself receives nothing but
      // the session.
      auto parsed = tool_kit::parse_in_process_build_web_app_args(std::move(args));
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      auto building = web_app_tools::build_web_app(session);
      outcome = co_await std::move(building);
    }
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return outcome->dump();
  }
  // The tool works on the module that publishes the declaration, whatever
  // module the arguments name.
  if (!args.is_object()) args = nlohmann::json::object();
  // Also fills in a module the caller left out. The built-in admits its caller to args.module, so
  // this must match the session lent to it on the next line.
  args["module"] = session.ns;
  // Set on this call's own copy of the context. The pointer stays good because the built-in is
  // awaited before this coroutine returns.
  context.admitted = &session;
  auto called = call_builtin_in_process(*builtin, std::move(args), context);
  auto result = co_await std::move(called);
  co_return result;
}

namespace {

// Chooses by the tool's name alone, before the declaration is known, so the result is a guess that
// costs only unused reads when the handler turns out to be something else.
request::CompanionReads first_reads(std::string_view tool, const nlohmann::json& args) {
  if (tool == "create_file") return file_tools::create_file_first_reads(args);
  if (tool == "list_directory") return file_tools::list_directory_first_reads(args);
  // The search's own statement depends on its settings; only they go ahead.
  if (tool == "search_files") return {request::CompanionRead{std::string(limit_settings::kFilesSection.query), {}}};
  return documents::document_first_reads(tool, args);
}

}  // namespace

boost::asio::awaitable<audit::ToolResult> run_use_tool(tool_kit::UseToolArgs call, tool_kit::ServiceContext context) {
  // Shared because the row does not exist yet: run_use_tool_inline puts its address here just
  // before dispatching and clears it afterwards. The dispatcher must therefore read handoff->row
  // when it is called, not when it is made.
  auto handoff = std::make_shared<dispatch::RowHandoff>();
  dispatch::ModuleToolDispatcher dispatch = [context, handoff](std::string tool, std::string, nlohmann::json tool_args,
                                                               request::RequestSession& session) {
    tool_kit::ServiceContext with_row = context;
    with_row.joined_row = handoff->row;
    // The returned work starts only when awaited, after this lambda's locals are gone, so tool,
    // arguments and context are moved into it by value.
    return dispatch_declared_tool(std::move(tool), std::move(tool_args), session, std::move(with_row));
  };
  // A module declares the built-in tools by their own names; the reads their
  // bodies start with go ahead with the admission (unused when the
  // declaration says otherwise).
  auto ahead = first_reads(call.tool, call.args);
  // The early reads were taken in a statement of their own because this line moves call away;
  // dispatch is passed by reference and stays alive in this frame through the await.
  auto run = dispatch::run_use_tool_inline(std::move(call), context, dispatch, handoff.get(), std::move(ahead));
  auto result = co_await std::move(run);
  co_return result;
}

}  // namespace kavro::dispatch
