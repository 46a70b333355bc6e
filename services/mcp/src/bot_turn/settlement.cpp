#include "bot_turn/settlement.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "audit/redaction.hpp"
#include "bot_rows/rows.hpp"
#include "db/record_id.hpp"
#include "invariant/assert.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {

namespace {

constexpr std::array<std::pair<TurnEnd, std::string_view>, 4> kTurnEndTexts{{{TurnEnd::kDone, "done"},
                                                                             {TurnEnd::kFailed, "failed"},
                                                                             {TurnEnd::kStopped, "stopped"},
                                                                             {TurnEnd::kExpired, "expired"}}};
constexpr std::string_view kUnknownFailure = "no cause was given";
// The most characters of a failure's note: one sentence.
constexpr std::size_t kFailureNoteChars = 500;

json::Value text_value(std::string_view t) { return json::Value::string(std::string(t)); }

void set_member(json::Value& object, std::string_view name, json::Value value) {
  for (auto& m : object.members()) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  object.members().push_back({std::string(name), std::move(value), {}});
}

}  // namespace

// The engine writes a record id cast to a string plainly ("t:1abc") or with
// backticks ("t:`a-b`") but renders a record value in an answer with its key
// quoted ("t:⟨1abc⟩") when the key is not a plain identifier; each names the
// same record.
bool same_record_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto id = db::read_record_id(a);
  return id && id == db::read_record_id(b);
}

namespace {

bool text_equals(const json::Value& row, std::string_view name, std::string_view want) {
  const auto* v = row.find(name);
  return v != nullptr && v->is_string() && same_record_text(v->as_string(), want);
}

// What the read-back row must show: final, this reply's own rows, released.
bool row_confirms(const json::Value& row, const bot_rows::ClaimedTurn& turn) {
  const std::string* status = row.string_member("status");
  if (status == nullptr || !turn_end_from_text(*status)) return false;
  if (!text_equals(row, "actor", turn.actor) || !text_equals(row, "channel", turn.channel) ||
      !text_equals(row, "reply", turn.reply) || !text_equals(row, "reply_actor", turn.actor) ||
      !text_equals(row, "reply_channel", turn.channel) || !text_equals(row, "reply_turn", turn.turn) ||
      !text_equals(row, "reply_role", "bot")) {
    return false;
  }
  for (const std::string_view held : {"lease_owner", "lease_until", "pending_tool", "pending_native", "pending_module",
                                      "pending_args", "pending_tool_use_id"}) {
    if (const auto* v = row.find(held); v != nullptr && !v->is_null()) return false;
  }
  return true;
}

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_settlement(std::string_view message, const std::string& error, const std::string& turn) {
  log::warn(kSettlementTarget, message, {{"error", error}, {"turn", turn}});
}

json::Value settlement_args(const bot_rows::ClaimedTurn& turn, std::string_view model, std::string_view status,
                            std::string_view closing, const std::optional<std::string>& lease_owner,
                            std::optional<json::Value> unsupported_pending) {
  const auto cap = std::min<std::int64_t>(std::max<std::int64_t>(turn.reply_char_cap, 0), bot_rows::kMaxCharCap);
  return json::Value::object({
      {"turn", text_value(turn.turn), {}},
      {"actor", text_value(turn.actor), {}},
      {"channel", text_value(turn.channel), {}},
      {"reply", text_value(turn.reply), {}},
      {"model", text_value(model), {}},
      {"status", text_value(status), {}},
      {"body", text_value(closing), {}},
      {"closing", json::Value::boolean(true), {}},
      {"lease_owner", lease_owner ? text_value(*lease_owner) : json::Value(), {}},
      {"reply_char_cap", json::Value::number(std::to_string(cap)), {}},
      {"unsupported_pending", unsupported_pending ? std::move(*unsupported_pending) : json::Value(), {}},
  });
}

SettleResult unconfirmed() { return std::unexpected(ReplyError(ReplyErrc::kUnconfirmed, std::string(kUnconfirmed))); }

// Provider texts already have their key redacted; the audit redaction also
// takes tokens and secrets a row or tool error may quote.
std::string failure_cause(std::string_view failure) {
  const auto trimmed = text::trim_unicode(failure);
  if (trimmed.empty()) return std::string(kUnknownFailure);
  const std::string redacted = audit::redact_audit_text(std::string(trimmed));
  return std::string(text::first_code_points(redacted, kFailureChars));
}

// Outside the coroutine: g++ 12 mishandles the locals of a block in one.
void note_failure(json::Value& args, const ReplyFailure& failure, const std::string& turn) {
  const std::string cause = failure_cause(failure.cause);
  log::warn(kSettlementTarget, "bot reply failed", {{"cause", cause}, {"turn", turn}});
  set_member(args, "failure", text_value(cause));
  const auto note = text::trim_unicode(failure.note);
  if (!note.empty()) set_member(args, "failure_note", text_value(text::first_code_points(note, kFailureNoteChars)));
}

// The cause and the note of a reply that fails because its settlement
// failed in the database, where it had none of its own.
void note_database_failure(json::Value& args, const std::string& failure, const std::string& turn) {
  if (args.find("failure") == nullptr) {
    const std::string cause = failure_cause(failure);
    log::warn(kSettlementTarget, "bot reply failed", {{"cause", cause}, {"turn", turn}});
    set_member(args, "failure", text_value(cause));
  }
  if (args.find("failure_note") == nullptr) set_member(args, "failure_note", text_value(kDatabaseLost));
}

void note_readmission_waits(const std::string& turn) {
  log::info(kSettlementTarget, "bot reply settlement waits for the database", {{"turn", turn}});
}

// Readmits the reply's caller, again after a pause while the admission
// fails with the database out of reach and the reply may still wait for
// it (until a minute past its deadline): a settlement that gave up then
// would leave the reply open until the sweep took it for a driver's. Once
// the database answers, one more admission is tried, whose answer stands:
// the one before may have failed for the absence that has just ended.
boost::asio::awaitable<std::expected<request::RequestSession, std::string>> readmit_when_reachable(
    const request::RequestSession& session, const bot_rows::ReplyCaller& caller, const std::string& turn) {
  bool waited = false;
  for (bool last = false;;) {
    auto fresh = co_await audit::readmit_reply_caller(caller->context, session, caller->admit);
    if (fresh || last || !bot_rows::may_wait_for_database(caller)) co_return fresh;
    const bool away = co_await bot_rows::database_away(caller);
    if (!away) {
      last = true;
      continue;
    }
    if (!std::exchange(waited, true)) note_readmission_waits(turn);
    co_await bot_rows::pause_on_reply_clock(caller, bot_rows::kUnreachedPause);
  }
}

}  // namespace

std::string_view turn_end_text(TurnEnd end) {
  for (const auto& [e, text] : kTurnEndTexts) {
    if (e == end) return text;
  }
  KAVRO_ASSERT(false, "every turn end has a text");
  return {};
}

std::string failure_note_of(const ai::provider::AiError& error) {
  if (error.cause == ai::provider::AiCause::kProviderMessage) return std::string(kProviderRefusedNote);
  return error.message;
}

std::string_view failed_body_text(FailedBody body) {
  return body == FailedBody::kToolsDisabled ? kToolsDisabled : kReplyFailed;
}

std::optional<TurnEnd> turn_end_from_text(std::string_view status) {
  for (const auto& [e, text] : kTurnEndTexts) {
    if (text == status) return e;
  }
  return std::nullopt;
}

bot_rows::AskOutcome settled_outcome(const bot_rows::ClaimedTurn& turn, std::string_view status,
                                     std::string_view body) {
  const auto cap = static_cast<std::size_t>(std::min<std::int64_t>(turn.tool_result_char_cap, bot_rows::kMaxCharCap));
  const auto end = turn_end_from_text(status);
  if (end == TurnEnd::kDone) {
    return bot_rows::ReplyOutcome{.turn = turn.turn,
                                  .status = std::string(status),
                                  .body = std::string(text::first_code_points(body, cap)),
                                  .parent = turn.parent,
                                  .depth = turn.depth,
                                  .wait_deadline = turn.wait_deadline};
  }
  const std::string kind(end == TurnEnd::kStopped || end == TurnEnd::kExpired ? status
                                                                              : turn_end_text(TurnEnd::kFailed));
  return bot_rows::EndedOutcome{.kind = kind,
                                .turn = turn.turn,
                                .status = std::string(status),
                                .parent = turn.parent,
                                .depth = turn.depth,
                                .wait_deadline = turn.wait_deadline};
}

boost::asio::awaitable<Confirmation> confirm_settlement(const request::RequestSession& session,
                                                        const bot_rows::ClaimedTurn& turn, json::Value args,
                                                        const bot_rows::ReplyCaller& caller) {
  // The guard and the read of what it left travel together: the read only
  // reads, so when the guard refuses or fails it is dropped unlooked-at.
  static const std::string guard_then_read = std::string(kSettlementGuard) + "\n" + std::string(kFinalStateRead);
  // Both only read, or write what a second run finds written: the pair goes
  // out again after an answer lost with the database.
  auto answers = co_await bot_rows::call_bot_row_statements(session, guard_then_read, std::move(args), caller,
                                                            bot_rows::Resend::kAfterLoss);
  if (!answers) co_return DatabaseFailure{std::move(answers.error())};
  if (answers->size() != 2) co_return Unconfirmed{};
  auto& guarded = (*answers)[0];
  if (!guarded) co_return DatabaseFailure{std::move(guarded.error())};
  if (const auto* left = bot_rows::answer_object(*guarded); left != nullptr) {
    const auto* waiting = left->find("followups");
    if (waiting != nullptr && waiting->is_bool() && waiting->as_bool()) co_return FollowupsWaiting{};
  }
  if (!guarded->is_bool() || !guarded->as_bool()) co_return Unconfirmed{};
  auto& read = (*answers)[1];
  if (!read) co_return DatabaseFailure{std::move(read.error())};
  const auto* row = bot_rows::answer_object(*read);
  if (row == nullptr || !row_confirms(*row, turn)) co_return Unconfirmed{};
  co_return settled_outcome(turn, row->find("status")->as_string(),
                            bot_rows::json_text_member(*row, "body").value_or(""));
}

boost::asio::awaitable<SettleResult> settle_turn(std::optional<json::Value> unsupported_pending,
                                                 const request::RequestSession& session,
                                                 const bot_rows::ClaimedTurn& turn, std::string_view model,
                                                 std::string_view status, std::string_view body,
                                                 const bot_rows::ReplyCaller& caller,
                                                 const std::optional<std::string>& lease_owner, ReplyFailure failure,
                                                 FailedBody failed_body) {
  if (!same_record_text(session.principal, turn.actor)) co_return unconfirmed();
  bot_rows::wait_for_database_to_settle(caller);
  const auto end = turn_end_from_text(status);
  if (!end) co_return unconfirmed();
  const bool failed = *end == TurnEnd::kFailed;
  const std::string closing(failed ? failed_body_text(failed_body) : body);
  auto args = settlement_args(turn, model, status, closing, lease_owner, std::move(unsupported_pending));
  if (failed) note_failure(args, failure, turn.turn);

  auto first = co_await confirm_settlement(session, turn, args, caller);
  if (auto* outcome = std::get_if<bot_rows::AskOutcome>(&first)) co_return std::move(*outcome);
  if (std::holds_alternative<Unconfirmed>(first)) co_return unconfirmed();
  if (std::holds_alternative<FollowupsWaiting>(first)) {
    co_return std::unexpected(ReplyError(ReplyErrc::kFollowupsWaiting, "follow-ups wait for the reply"));
  }
  const std::string database_failure = std::get<DatabaseFailure>(first).text;
  warn_settlement("bot reply settlement needs fresh admission", database_failure, turn.turn);
  if (!caller) co_return unconfirmed();

  auto fresh = co_await readmit_when_reachable(session, caller, turn.turn);
  if (!fresh) {
    warn_settlement("bot reply settlement readmission refused", fresh.error(), turn.turn);
    co_return unconfirmed();
  }
  set_member(args, "status", text_value(turn_end_text(TurnEnd::kFailed)));
  set_member(args, "model", text_value(""));
  // The fresh admission writes a failure whatever the turn's end was, and
  // one the database caused: its words say so where the reply had none.
  set_member(args, "body", text_value(failed_body_text(failed ? failed_body : FailedBody::kReplyFailed)));
  note_database_failure(args, database_failure, turn.turn);
  auto second = co_await confirm_settlement(*fresh, turn, std::move(args), caller);
  auto ended = request::finish_request_session(std::move(*fresh));
  if (auto* outcome = std::get_if<bot_rows::AskOutcome>(&second); outcome != nullptr && ended)
    co_return std::move(*outcome);
  co_return unconfirmed();
}

boost::asio::awaitable<SettleResult> settle_reply(const request::RequestSession& session,
                                                  const bot_rows::ClaimedTurn& turn, std::string_view model,
                                                  std::string_view status, std::string_view body,
                                                  const bot_rows::ReplyCaller& caller,
                                                  const std::optional<std::string>& lease_owner, ReplyFailure failure,
                                                  FailedBody failed_body) {
  co_return co_await settle_turn(std::nullopt, session, turn, model, status, body, caller, lease_owner, failure,
                                 failed_body);
}

}  // namespace kavro::bot_turn
