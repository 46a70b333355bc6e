/*
 * Answers the POST that approves a tool call a bot reply is waiting on. The body is decoded and
 * the turn id trimmed before the caller is authenticated; then approve_admitted checks that the
 * caller is the turn's actor and that the turn still waits. The approval goes first to a drive
 * waiting in this process; when none takes it, the parked turn is resumed from its row and a new
 * reply task starts with the approved call. One session runs through all of this, and each path
 * out either finishes it or moves it into the task.
 */
#include "bots_api/approve.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "bot_rows/bearer.hpp"
#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/reply_context.hpp"
#include "bot_turn/reply_start.hpp"
#include "bot_turn/reply_task.hpp"
#include "bot_turn/settlement.hpp"
#include "bot_turn/tool_steps.hpp"
#include "dispatch/agent_in_process.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"
#include "web_api/bot_refusals.hpp"
#include "web_api/call_runner.hpp"
#include "web_api/json_route.hpp"

namespace kavro::bots_api {
namespace {

// Only the asker decides: nothing else checks who approves a call that a
// drive waits for in process, so a turn id alone must not be enough.
constexpr std::string_view kOwnTurnSql =
    "RETURN IF string::starts_with($args.turn, 'bot_turn:') { (SELECT VALUE actor FROM ONLY "
    "fn::record_from_text($args.turn)) "
    "= $auth.id } ELSE { false };";

// Builds the object the statements see as $args, so the key must stay "turn" for $args.turn in
// kOwnTurnSql to resolve.
json::Value turn_args(const std::string& turn) {
  return json::Value::object({json::Member{"turn", json::Value::string(turn), {}}});
}

// A refusal a person can act on carries its own code and words.
http::Response refused(request::RequestSession session, std::string_view text) {
  (void)request::finish_request_session(std::move(session));
  // A text that bot_refusal_of does not recognise still reaches the caller, as a plain 400 with
  // the bad-path code.
  if (auto refusal = web_api::bot_refusal_of(text)) return refusal->response();
  return http_door::api_error_response(400, http_door::kBadPath, text);
}

// A read before the decision that failed: the database away, or the engine's text.
http::Response refused_reading(request::RequestSession session, const bot_rows::RowFailure& failure) {
  if (!failure.database_away) return refused(std::move(session), bot_rows::reply_error_text(failure.text));
  // The session is finished before the response is built, because the refusal takes whether that
  // finish succeeded.
  const bool confirmed = request::finish_request_session(std::move(session)).has_value();
  return web_api::database_away_refusal(confirmed).response();
}

http::Response accepted(request::RequestSession session) {
  (void)request::finish_request_session(std::move(session));
  return http::Response::empty(204);
}

// Outside the coroutines: g++ 12 cannot build an initializer list of fields in one.
void warn_not_resumed(const std::string& error, const std::string& turn) {
  log::warn(bot_turn::kSettlementTarget, "approved bot reply could not resume", {{"error", error}, {"turn", turn}});
}
// The approved call out of the resume answer's "pending", or the failure
// text that settles the reply.
std::expected<bot_turn::PendingToolCall, std::string> pending_call_of(const json::Value& answer) {
  // The checks run in order and the first failure decides the text: a missing or non-object
  // "pending" reads as not waiting, then come the native flag, the tool use id, and tool with
  // module.
  const auto* pending = answer.find("pending");
  if (pending == nullptr || !pending->is_object()) return std::unexpected(std::string(kNotWaiting));
  // An absent or null flag means an ordinary call; any other non-boolean, such as "native": 1, is
  // an error instead of being read as false.
  bool native = false;
  if (const auto* flag = pending->find("native"); flag != nullptr && !flag->is_null()) {
    if (!flag->is_bool()) return std::unexpected(std::string(kInvalidNativeMarker));
    native = flag->as_bool();
  }
  auto tool_use_id = bot_rows::json_text_member(*pending, "tool_use_id");
  if (!tool_use_id) return std::unexpected(std::string(kPendingIncomplete));
  auto tool = bot_rows::json_text_member(*pending, "tool");
  auto module = bot_rows::json_text_member(*pending, "module");
  if (!tool || !module) return std::unexpected(std::string(kNotWaiting));
  const auto* args = pending->find("args");
  // Arguments that are absent or not an object become {}, so the call always carries an object.
  bot_turn::PendingToolCall call{std::move(*tool_use_id), std::move(*module), std::move(*tool),
                                 args != nullptr && args->is_object() ? *args : json::Value::object({}), native};
  // Reads call.tool because the local tool was moved from just above. Only the query tool may be
  // native, so native true with any other tool name is refused.
  if (native && call.tool != "query") return std::unexpected(std::string(dispatch::kInvalidNativeApproval));
  return call;
}

}  // namespace

// Fields are read by their position in kShape, 0 for turn and 1 for always, so the shape and the
// indexes must change together. A body with only a turn decodes with always false, which approves
// this one call and records nothing lasting.
std::expected<ApproveBody, std::string> decode_approve_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct ApproveBody", {{"turn"}, {"always", false}}};
  auto fields = web_api::body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  ApproveBody out;
  auto turn = web_api::required_text((*fields)[0], "turn");
  if (!turn) return std::unexpected(std::move(turn.error()));
  out.turn = std::move(*turn);
  auto always = web_api::optional_bool((*fields)[1], "always");
  if (!always) return std::unexpected(std::move(always.error()));
  out.always = always->value_or(false);
  return out;
}

// The limit counts bytes, not characters, and applies after trimming: " bot_turn:a " becomes
// "bot_turn:a", and an id of exactly kMaxTurnBytes passes.
std::optional<std::string> approve_turn_id(std::string_view turn) {
  const auto trimmed = text::trim_unicode(turn);
  if (trimmed.empty() || trimmed.size() > kMaxTurnBytes) return std::nullopt;
  return std::string(trimmed);
}

// The kavro-module header sets only the default module; the authenticated module comes from the
// user, or the registry root when the user has none. The root, local and record subjects are all
// the same user here.
tool_kit::ServiceContext web_reply_context(const http_door::DoorState& state, const sealing::UserSession& user,
                                           const http::HeaderMap& headers) {
  auto caller = std::make_shared<tool_kit::CallerState>();
  caller->registry_root = state.admission.registry_root;
  caller->authenticated_module = user.module.value_or(state.admission.registry_root);
  if (auto named = headers.get("kavro-module")) caller->default_module = std::string(text::trim_unicode(*named));
  caller->root_subject = user.subject;
  caller->local_subject = user.subject;
  caller->user_record = user.subject;
  caller->audit_origin = user.audit_origin;
  caller->caller_module = user.caller_module;
  caller->email_claim = user.email;
  caller->admin_claim = user.is_admin;
  tool_kit::ServiceContext context;
  context.caller = std::move(caller);
  context.service = std::make_shared<const tool_kit::ServiceState>(
      tool_kit::ServiceState{state.admission.settings, state.admission.root_client, state.admission.stage});
  return context;
}

boost::asio::awaitable<http::Response> approve_admitted(AdmittedApproval a) {
  auto owned = co_await bot_rows::call_bot_row_function_telling(a.session, kOwnTurnSql, turn_args(a.turn), nullptr);
  if (!owned) co_return refused_reading(std::move(a.session), owned.error());
  // Someone else's turn gets the same words as a turn that is not waiting, so the answer does not
  // tell the two apart.
  if (!owned->is_bool() || !owned->as_bool()) co_return refused(std::move(a.session), kNotWaiting);
  // Owning the turn says nothing about its state, so the status is read separately; a missing
  // status counts as not waiting.
  auto state =
      co_await bot_rows::call_bot_row_function_telling(a.session, bot_rows::kReplyStateSql, turn_args(a.turn), nullptr);
  if (!state) co_return refused_reading(std::move(a.session), state.error());
  const auto* shown = bot_rows::answer_object(*state);
  if (shown == nullptr || bot_rows::json_text_member(*shown, "status").value_or("") != "waiting-approval") {
    co_return refused(std::move(a.session), kNotWaiting);
  }
  // When a drive in this process takes the answer, it carries on with the call itself. Resuming as
  // well would hand the same call to a second drive, so the request ends here.
  if (bot_rows::deliver_approval(a.turn, a.always)) co_return accepted(std::move(a.session));

  auto caller = bot_rows::make_reply_caller(a.caller);
  auto resumed = co_await bot_turn::resume_approval(a.session, a.turn, caller);
  if (!resumed) co_return refused(std::move(a.session), bot_rows::reply_error_text(resumed.error()));
  const auto* answer = bot_rows::answer_object(*resumed);
  if (answer == nullptr) co_return refused(std::move(a.session), kNotWaiting);
  // The resume guard has already closed the turn in this case and in the stopped one below, so
  // both only refuse and settle nothing.
  if (const auto* off = answer->find("tools_disabled"); off != nullptr && off->is_bool() && off->as_bool()) {
    co_return refused(std::move(a.session), bot_rows::kCouldNotOpen);
  }
  if (bot_rows::json_text_member(*answer, "status").value_or("") == "stopped") {
    co_return refused(std::move(a.session), kReplyStopped);
  }
  const auto* context = answer->find("context");
  const auto* context_object = context == nullptr ? nullptr : bot_rows::answer_object(*context);
  if (context_object == nullptr) co_return refused(std::move(a.session), kNotWaiting);
  auto claimed = bot_rows::claimed_turn_from_json(*context_object);
  // The resumed context must name the turn that was asked for, since everything after this acts on
  // claimed and not on a.turn.
  if (!claimed || !bot_turn::same_record_text(claimed->turn, a.turn)) {
    co_return refused(std::move(a.session), bot_rows::kCouldNotOpen);
  }

  // Starts as an error with empty text, which each branch below replaces. Either it ends up
  // holding the call to run, or its error text goes to the log and the settlement.
  std::expected<bot_turn::PendingToolCall, std::string> call = std::unexpected(std::string());
  // Three outcomes: a failed check keeps its own error, a closed budget becomes the tools-disabled
  // text, and only an open budget lets the pending call be read.
  auto open = co_await bot_rows::tool_budget_open(a.session, *claimed, caller);
  const bool tools_disabled = open && !*open;
  if (!open) {
    call = std::unexpected(std::move(open.error()));
  } else if (tools_disabled) {
    call = std::unexpected(std::string(bot_turn::kToolsDisabled));
  } else {
    call = pending_call_of(*answer);
    // The standing approval is recorded only for a well-formed call under an open budget, and
    // before that call runs. If recording fails, the call is dropped and the reply settles as
    // failed.
    if (call && a.always) {
      auto recorded = co_await bot_turn::record_always_allow(a.session, call->module, call->tool, call->native, caller);
      if (!recorded) call = std::unexpected(std::move(recorded.error()));
    }
  }
  // The turn has been resumed by now, so a refusal alone would leave the reply without an ending;
  // it is settled as failed first.
  if (!call) {
    warn_not_resumed(call.error(), a.turn);
    bot_rows::wait_for_database_to_settle_unprepared(caller);
    const auto shown = tools_disabled ? bot_turn::FailedBody::kToolsDisabled : bot_turn::FailedBody::kReplyFailed;
    auto settled = co_await bot_turn::settle_reply(a.session, *claimed, "", "failed", "", caller, std::nullopt,
                                                   call.error(), shown);
    if (!settled) co_return refused(std::move(a.session), bot_rows::reply_error_text(settled.error().text));
    // The settlement can come out as stopped although failed was asked for, so the words follow
    // the outcome it reports.
    co_return refused(std::move(a.session),
                      bot_rows::outcome_kind(*settled) == "stopped" ? kReplyStopped : bot_rows::kCouldNotOpen);
  }

  auto preparing = bot_turn::prepare_reply(a.session, *claimed, a.caller, caller);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    // A failed preparation also carries the result of its settlement. If that settlement failed,
    // its text is answered; otherwise the answer is the not-started code with the preparation's
    // own text.
    const auto& settled = prepared.error().settled;
    if (!settled) co_return refused(std::move(a.session), settled.error().text);
    (void)request::finish_request_session(std::move(a.session));
    co_return http_door::api_error_response(400, web_api::kReplyNotStarted, prepared.error().text);
  }
  // The session now belongs to the task, so unlike the other exits this one does not finish it.
  // The 204 means the reply was started, not that it is complete.
  bot_turn::ReplyTaskInputs inputs{
      std::move(a.session),       std::move(*claimed), bot_turn::reply_model_request(*prepared),
      prepared->connection.model, std::move(caller),   std::move(*call)};
  auto task = bot_turn::start_reply_task(a.executor, std::move(inputs));
  // approve_reply passes null here; a caller that sets the pointer gets the task it started.
  if (a.started != nullptr) *a.started = std::move(task);
  co_return http::Response::empty(204);
}

boost::asio::awaitable<http::Response> approve_reply(const http_door::DoorState& state, sealing::UserSession user,
                                                     http::HeaderMap headers, ApproveBody body) {
  // A blank or overlong id is refused before authentication, so no session exists yet that would
  // need finishing.
  auto turn = approve_turn_id(body.turn);
  if (!turn) co_return http_door::api_error_response(400, http_door::kBadPath, kNameTheTurn);
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  // The reply task is started on the executor this request runs on.
  const auto executor = co_await boost::asio::this_coro::executor;
  AdmittedApproval approval{
      std::move(*admitted), web_reply_context(state, user, headers), std::move(*turn), body.always, executor, nullptr};
  auto approving = approve_admitted(std::move(approval));
  co_return co_await std::move(approving);
}

void add_approve_route(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state) {
  web_api::post_json_route<ApproveBody>(
      router, "/approve", state, decode_approve_body,
      [](const http_door::DoorState& door, sealing::UserSession user, http::HeaderMap headers, ApproveBody body) {
        // approve_reply is a coroutine that keeps door by reference, so the door state must
        // outlive the whole request.
        return approve_reply(door, std::move(user), std::move(headers), std::move(body));
      });
}

}  // namespace kavro::bots_api
