#include "audit/audited_call.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "audit/argument_echo.hpp"
#include "audit/audit_rows.hpp"
#include "audit/cancellable_body.hpp"
#include "audit/output_summary.hpp"
#include "audit/tool_admission.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "log/repeat_gate.hpp"
#include "text/utf8.hpp"

namespace kavro::audit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPhaseTarget = "kavro_mcp::tools::repo::audit";

// The first text that is no UTF-8, keys included; null when all are.
const std::string* first_bad_text(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text::is_valid_utf8(text) ? nullptr : &text;
  }
  if (value.is_object()) {
    // The object's own iterator: its key() is the stored key, while items()
    // hands out a key that may live in the loop's proxy.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!text::is_valid_utf8(it.key())) return &it.key();
      if (const auto* bad = first_bad_text(*it)) return bad;
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (const auto* bad = first_bad_text(item)) return bad;
    }
  }
  return nullptr;
}

std::string microseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Runs the search, keeps its structured result for the caller and hands the
// handler its compact text (empty when it cannot be written).
boost::asio::awaitable<ToolResult> structured_body(CatalogueSearch* search, request::RequestSession* session,
                                                   std::optional<nlohmann::json>* kept) {
  auto work = (*search)(*session);
  auto found = co_await std::move(work);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string text = found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  kept->emplace(std::move(*found));
  co_return text;
}

// An uncertain end is what any member can cause at will (a cancelled call,
// a refused write, a too-wide SELECT): a warning, once a minute for each
// principal in each database, so one member's calls do not fill the log.
log::RepeatGate& uncertain_end_notes() {
  static log::RepeatGate gate(std::chrono::minutes(1));
  return gate;
}

}  // namespace

ToolError tool_error_of(session::AdmissionError error) {
  const auto code = session::passed_over_by_cascade(error) ? ToolErrc::kAdmissionRefused : ToolErrc::kFailed;
  return ToolError(code, std::move(error.text));
}

boost::asio::awaitable<ToolResult> tool_result_of(
    boost::asio::awaitable<std::expected<std::string, std::string>> work) {
  auto result = co_await std::move(work);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

nlohmann::json audit_inputs(nlohmann::json inputs) {
  if (first_bad_text(inputs) == nullptr) return inputs;
  // The writer's own failure text, so the row says what a client would see.
  try {
    (void)inputs.dump();
  } catch (const nlohmann::json::exception& e) {
    return nlohmann::json{{"serialization_error", e.what()}};
  }
  return inputs;
}

AuditOutcome audit_outputs(std::string_view tool, const nlohmann::json& inputs, const ToolResult& result) {
  if (!result) return AuditOutcome{nlohmann::json::object(), result.error().text};
  return AuditOutcome{summarize_tool_outputs(tool, inputs, *result), std::nullopt};
}

ToolResult finish_tool_session(ToolResult result, request::RequestSession session) {
  // An answer the query tool stopped reading at its bound leaves the
  // session's end unknown, which is what any member's too-wide SELECT does.
  const bool cut_answer = !result && result.error().code == ToolErrc::kAnswerTooLarge;
  const auto caller = session.caller_key();
  auto finished = request::finish_request_session(std::move(session));
  if (finished) return result;
  if (uncertain_end_notes().due(caller)) {
    if (cut_answer) {
      log::warn(log::kMcpTarget, "module operation completion is uncertain",
                {{"error", finished.error().text()}, {"cause", "the query's answer passed its bound"}});
    } else {
      log::warn(log::kMcpTarget, "module operation completion is uncertain", {{"error", finished.error().text()}});
    }
  }
  // A cut answer stays one (its cut is why the end is unknown); any other
  // failure becomes a plain one, which no cascade passes over.
  const auto code = cut_answer ? ToolErrc::kAnswerTooLarge : ToolErrc::kFailed;
  std::string text = result ? std::move(*result) : std::move(result.error().text);
  if (text.empty()) return std::unexpected(ToolError(code, std::string(kSessionUncertainSentence)));
  text += "\n\n";
  text += kSessionUncertainSentence;
  return std::unexpected(ToolError(code, std::move(text)));
}

boost::asio::awaitable<ToolResult> run_audited_call(const tool_kit::ServiceContext& context, AuditedCall call,
                                                    ToolBody body) {
  call.inputs = audit_inputs(std::move(call.inputs));
  // A failure that echoes an argument must not carry a secret into the row;
  // the values are needed to find it, so keep them only when there are any.
  const auto unnamed = unnamed_secret_members(call.tool);
  const nlohmann::json echoed = holds_secret_values(call.inputs, unnamed) ? call.inputs : nlohmann::json();
  call.inputs = mark_withheld_inputs(call.tool, std::move(call.inputs));
  const tool_kit::CallerState& caller = *context.caller;
  const AuditCaller who{caller.user_record, caller.caller_module, caller.audit_origin};
  // A fresh admission into the root module opens the row in its last
  // request; where it cannot, the row opens on its own below.
  std::optional<request::AdmissionWrite> opening;
  if (!shares_admitted_session(context, call.module_text)) {
    opening = admission_opening(who, std::string(call.tool), call.inputs);
  }
  const auto t0 = Clock::now();
  auto admitted = co_await admit_caller_for_tool(context, call.module_text, opening ? &*opening : nullptr);
  if (!admitted) co_return std::unexpected(tool_error_of(std::move(admitted.error())));
  request::RequestSession session = std::move(*admitted);

  const auto t1 = Clock::now();
  std::string tool(call.tool);
  // use_tool's row, when it waits for this one, opens in the same request.
  const bool shared = context.admitted != nullptr && context.admitted->ns == session.ns &&
                      context.admitted->database == session.database;
  JoinedRow* joined =
      shared && context.joined_row != nullptr && context.joined_row->pending() ? context.joined_row : nullptr;
  std::expected<std::string, std::string> row = std::unexpected(std::string(kAttributionUnavailable));
  if (joined != nullptr) {
    auto joining = joined->open_with(who, std::move(tool), call.inputs);
    row = co_await std::move(joining);
  } else if (auto landed = take_admission_opening(session, tool)) {
    row = std::move(*landed);
  } else {
    row = co_await open_tool_audit(context, std::move(tool), call.inputs, session);
  }
  // Leaving without finish_request_session releases the session as it is.
  if (!row) co_return std::unexpected(std::move(row.error()));

  const auto t2 = Clock::now();
  auto work = until_cancelled(body(session), context.cancelled);
  ToolResult result = co_await std::move(work);

  const auto t3 = Clock::now();
  AuditOutcome outcome = audit_outputs(call.tool, call.inputs, result);
  if (outcome.error && !echoed.is_null()) {
    outcome.error = redact_echoed_arguments(std::move(*outcome.error), echoed, unnamed);
  }
  // With a joined row, use_tool completes this row with its own once the
  // call's result is back with it: the result then stands for a completed
  // row, and use_tool replaces it with kAttributionUncertain if this
  // completion fails.
  if (joined != nullptr && joined->takes_deferred()) {
    joined->defer(std::move(*row), std::move(outcome.outputs), std::move(outcome.error));
  } else {
    auto completed = co_await complete_tool_audit(context, session, std::move(*row), std::move(outcome.outputs),
                                                  std::move(outcome.error));
    if (!completed) co_return std::unexpected(std::move(completed.error()));
  }

  result = finish_tool_session(std::move(result), std::move(session));
  if (call.tool == "find_tools") {
    log::debug(kPhaseTarget, "find_tools phases",
               {{"admission_us", microseconds(t1 - t0)},
                {"audit_open_us", microseconds(t2 - t1)},
                {"work_us", microseconds(t3 - t2)},
                {"completion_us", microseconds(Clock::now() - t3)}});
  }
  if (result) co_return result;
  co_return explain_database_error(std::move(result), context.request_scope);
}

}  // namespace kavro::audit

namespace kavro::audit {

boost::asio::awaitable<std::expected<nlohmann::json, ToolError>> find_tools_audited_search(
    const tool_kit::ServiceContext& context, std::string module_text, nlohmann::json inputs, CatalogueSearch search) {
  std::optional<nlohmann::json> structured;
  ToolBody body = [&search, &structured](request::RequestSession& session) {
    return structured_body(&search, &session, &structured);
  };
  AuditedCall call{"find_tools", std::move(inputs), std::move(module_text)};
  auto result = co_await run_audited_call(context, std::move(call), std::move(body));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return structured ? std::move(*structured) : nlohmann::json();
}

}  // namespace kavro::audit
