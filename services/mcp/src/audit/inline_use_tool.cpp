/*
 * Runs one use_tool call from start to end: check the name and module, admit the caller, open the
 * audit row, dispatch the tool in the admitted session, complete the row, end the session. The row
 * and the tool share that session, so the order is fixed. A failure at any step returns at once,
 * except the tool's own, which is first recorded in the row.
 */
#include "audit/inline_use_tool.hpp"

#include "audit/argument_echo.hpp"
#include "audit/audit_rows.hpp"
#include "audit/audited_call.hpp"
#include "audit/cancellable_body.hpp"
#include "audit/tool_admission.hpp"
#include "text/utf8.hpp"
#include "tools/module_catalogue.hpp"
#include "tools/use_tool_name.hpp"

namespace kavro::audit {
namespace {

constexpr std::string_view kAuditTool = "use_tool";

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json use_tool_audit_inputs(const tools::UseToolArgs& call, std::string_view checked_tool) {
  nlohmann::json inputs{{"args", call.args},
                        {"module", optional_text(call.module)},
                        {"tool", call.tool}};
  // This may replace the whole object with a serialization error, which is why "args" is looked up
  // again below and may be absent.
  inputs = audit_inputs(std::move(inputs));
  auto args = inputs.find("args");
  if (args != inputs.end()) *args = mark_unnamed_secrets(checked_tool, std::move(*args));
  return inputs;
}

boost::asio::awaitable<ToolResult> run_use_tool_inline(tools::UseToolArgs call, const tools::ServiceContext& context,
                                                       const ModuleToolDispatcher& dispatch) {
  auto checked = tools::check_use_tool_name(call.tool);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string tool(*checked);

  // A view into call.module, which lives in the coroutine's frame, so it stays valid across the
  // awaits below.
  const auto module = call.module ? text::trim_unicode(*call.module) : std::string_view();
  if (module.empty()) {
    co_return std::unexpected(std::string(kUseToolModuleRequired));
  }
  if (call.args.is_object()) {
    auto nested = call.args.find("module");
    // Compared with the trimmed outer module: for an outer " docs " a nested "docs" passes, while
    // a nested " docs " or a number is refused.
    if (nested != call.args.end() && (!nested->is_string() || nested->get_ref<const std::string&>() != module)) {
      co_return std::unexpected(
          std::string("use_tool: conflicting_module: args.module must equal the outer module, or be omitted"));
    }
  }
  // Built while call.args is still whole; the arguments are moved out further down.
  const nlohmann::json inputs = use_tool_audit_inputs(call, tool);

  const tools::ServiceContext caller = tools::clone_service_context(context);
  // The declaration's lookup rides on the admission's attestation; the
  // dispatch below takes its answer instead of asking again.
  const session::CompanionRead lookup = tools::declared_tool_read(tool);
  auto admitted = co_await admit_for_tool_inline(caller, module, &lookup);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  session::RequestSession session = std::move(*admitted);

  const tools::CallerState& who = *caller.caller;
  AuditCaller actor{who.user_record, who.caller_module, who.audit_origin};
  std::string audit_tool(kAuditTool);
  auto row = co_await open_audit_row(caller.service->config, session, std::move(actor), std::move(audit_tool), inputs);
  if (!row) co_return std::unexpected(std::move(row.error()));

  nlohmann::json args = std::move(call.args);
  // The tool's failure may echo its arguments; the row must not keep a
  // secret among them.
  const auto unnamed = unnamed_secret_members(tool);
  const bool may_echo = holds_secret_values(args, unnamed);
  // The dispatch consumes the arguments, so a copy is kept to search the failure text for, but
  // only when they hold a secret.
  const nlohmann::json echoed = may_echo ? args : nlohmann::json();
  auto work = until_cancelled(dispatch(tool, std::string(module), std::move(args), session), caller.cancelled);
  // A cancelled call comes back as an ordinary failure, so the steps below still run for it.
  ToolResult result = co_await std::move(work);

  AuditOutcome outcome = audit_outputs(kAuditTool, inputs, result);
  if (outcome.error && may_echo) outcome.error = redact_echoed_arguments(std::move(*outcome.error), echoed, unnamed);
  auto completed = co_await complete_audit_row(caller.service->config, session, std::move(*row),
                                               std::move(outcome.outputs), std::move(outcome.error));
  // A row that could not be completed turns even a successful tool call into a failure.
  if (!completed) co_return std::unexpected(std::move(completed.error()));

  // The session is given up here, so every use of it, the row's completion included, must come
  // earlier.
  result = finish_tool_session(std::move(result), std::move(session));
  if (result) co_return result;
  // Rewritten only after the row was completed, which therefore keeps the original text.
  co_return explain_database_error(std::move(result), caller.request_scope);
}

}  // namespace kavro::audit
