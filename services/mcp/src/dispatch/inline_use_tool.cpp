#include "dispatch/inline_use_tool.hpp"

#include <nlohmann/json.hpp>

#include "audit/argument_echo.hpp"
#include "audit/audit_rows.hpp"
#include "audit/audited_call.hpp"
#include "audit/cancellable_body.hpp"
#include "audit/tool_admission.hpp"
#include "dispatch/module_catalogue.hpp"
#include "text/utf8.hpp"
#include "tool_kit/use_tool_name.hpp"

namespace kavro::dispatch {
namespace {

constexpr std::string_view kAuditTool = "use_tool";

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json use_tool_audit_inputs(const tool_kit::UseToolArgs& call, std::string_view checked_tool) {
  nlohmann::json inputs{{"args", call.args}, {"module", optional_text(call.module)}, {"tool", call.tool}};
  inputs = audit::audit_inputs(std::move(inputs));
  auto args = inputs.find("args");
  if (args != inputs.end()) *args = audit::mark_withheld_inputs(checked_tool, std::move(*args));
  return inputs;
}

boost::asio::awaitable<audit::ToolResult> run_use_tool_inline(tool_kit::UseToolArgs call,
                                                              const tool_kit::ServiceContext& context,
                                                              const ModuleToolDispatcher& dispatch, RowHandoff* handoff,
                                                              request::CompanionReads ahead) {
  auto checked = tool_kit::check_use_tool_name(call.tool);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string tool(*checked);

  const auto module = call.module ? text::trim_unicode(*call.module) : std::string_view();
  if (module.empty()) {
    co_return std::unexpected(std::string(kUseToolModuleRequired));
  }
  if (call.args.is_object()) {
    auto nested = call.args.find("module");
    if (nested != call.args.end() && (!nested->is_string() || nested->get_ref<const std::string&>() != module)) {
      co_return std::unexpected(
          std::string("use_tool: conflicting_module: args.module must equal the outer module, or be omitted"));
    }
  }
  const nlohmann::json inputs = use_tool_audit_inputs(call, tool);

  const tool_kit::ServiceContext caller = tool_kit::clone_service_context(context);
  // The declaration's lookup rides on the admission's attestation, and so do
  // the reads the tool's body asks first; the dispatch below takes their
  // answers instead of asking again.
  request::CompanionReads reads;
  reads.reserve(1 + ahead.size());
  reads.push_back(dispatch::declared_tool_read(tool));
  for (auto& read : ahead) reads.push_back(std::move(read));
  auto admitted = co_await audit::admit_for_tool_inline(caller, module, &reads);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  request::RequestSession session = std::move(*admitted);

  const tool_kit::CallerState& who = *caller.caller;
  audit::AuditCaller actor{who.user_record, who.caller_module, who.audit_origin};
  audit::JoinedRow row(caller.service->config, session, std::move(actor), std::string(kAuditTool), inputs);
  if (handoff == nullptr) {
    auto opened = co_await row.open_alone();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  } else {
    handoff->row = &row;
  }

  nlohmann::json args = std::move(call.args);
  // The tool's failure may echo its arguments; the row must not keep a
  // secret among them.
  const auto unnamed = audit::unnamed_secret_members(tool);
  const bool may_echo = audit::holds_secret_values(args, unnamed);
  const nlohmann::json echoed = may_echo ? args : nlohmann::json();
  auto work = audit::until_cancelled(dispatch(tool, std::string(module), std::move(args), session), caller.cancelled);
  audit::ToolResult result = co_await std::move(work);
  if (handoff != nullptr) handoff->row = nullptr;
  // The rows' opening went unanswered: there is no row id to complete, and
  // the caller gets what stopped the call (the built-in's failure, or the
  // cancellation).
  if (row.unsettled()) co_return result;
  // The dispatch failed before any work (no such declaration, arguments the
  // tool refused): the row opens now, and is completed with that failure.
  if (row.pending()) {
    auto opened = co_await row.open_alone();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
  }
  // Opened with the built-in's row and failed: the dispatch did no work.
  if (row.failed()) co_return std::unexpected(std::string(audit::kAttributionUnavailable));

  auto outcome_of = [&](const audit::ToolResult& r) {
    audit::AuditOutcome made = audit::audit_outputs(kAuditTool, inputs, r);
    if (made.error && may_echo) made.error = audit::redact_echoed_arguments(std::move(*made.error), echoed, unnamed);
    return made;
  };
  audit::AuditOutcome outcome = outcome_of(result);
  if (row.has_deferred()) {
    // The built-in's result came back unchanged, standing for its completed
    // row; if that completion fails, the call fails with the completion's
    // text, and this row records that instead.
    const audit::ToolResult if_not_completed = std::unexpected(std::string(audit::kAttributionUncertain));
    audit::AuditOutcome if_not = outcome_of(if_not_completed);
    auto completing = row.complete_both({std::move(outcome.outputs), std::move(outcome.error)},
                                        {std::move(if_not.outputs), std::move(if_not.error)});
    auto both = co_await std::move(completing);
    if (!both.own) co_return std::unexpected(std::move(both.own.error()));
    if (!both.joined) result = std::unexpected(std::move(both.joined.error()));
  } else {
    auto completing = audit::complete_audit_row(caller.service->config, session, row.row_id(),
                                                std::move(outcome.outputs), std::move(outcome.error));
    auto completed = co_await std::move(completing);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
  }

  result = audit::finish_tool_session(std::move(result), std::move(session));
  if (result) co_return result;
  co_return explain_database_error(std::move(result), caller.request_scope);
}

}  // namespace kavro::dispatch
