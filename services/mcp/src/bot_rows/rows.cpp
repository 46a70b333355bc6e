#include "bot_rows/rows.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "async/timer.hpp"
#include "audit/redaction.hpp"
#include "db/answer_watch.hpp"
#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "log/logger.hpp"
#include "request/request_each.hpp"
#include "text/utf8.hpp"
#include "tool_kit/declared_tool_call.hpp"

namespace kavro::bot_rows {

namespace {

constexpr std::string_view kTurnTable = "bot_turn";
constexpr std::string_view kStandardHead = "RETURN fn::";
constexpr std::string_view kStandardTail = "($args);";

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  std::vector<json::Member> out;
  out.reserve(members.size());
  for (const auto& [name, value] : members) out.push_back({std::string(name), value, {}});
  return json::Value::object(std::move(out));
}

json::Value text(std::string_view t) { return json::Value::string(std::string(t)); }
json::Value integer(std::int64_t n) { return json::Value::number(std::to_string(n)); }

// The $args of the wrappers, built outside the coroutines: g++ 12 cannot
// build initializer lists in one.
json::Value turn_args(const std::string& turn) { return object_of({{"turn", text(turn)}}); }

json::Value append_text_args(const std::string& turn, std::string_view model, std::string_view added, std::size_t at) {
  return object_of({{"turn", text(turn)},
                    {"model", text(model)},
                    {"closing", json::Value::boolean(false)},
                    {"status", text("open")},
                    {"append", text(added)},
                    {"at", json::Value::number(std::to_string(at))}});
}

json::Value tool_row_args(const std::string& turn, std::string_view name, std::string_view body, std::string_view key) {
  return object_of({{"turn", text(turn)}, {"name", text(name)}, {"body", text(body)}, {"key", text(key)}});
}

json::Value budget_args(const std::string& turn, std::int64_t tool_calls, std::int64_t tokens) {
  return object_of({{"turn", text(turn)}, {"tool_calls", integer(tool_calls)}, {"tokens", integer(tokens)}});
}

json::Value lease_args(const std::string& turn, const std::string& owner) {
  return object_of(
      {{"turn", text(turn)}, {"owner", text(owner)}, {"secs", json::Value::number(std::to_string(kLeaseSecs))}});
}

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_row_failure(const request::RequestSession& session, const std::string& turn, std::string_view operation,
                      const std::string& failure) {
  const std::string redacted = audit::redact_audit_text(failure);
  log::warn(kRowsTarget, "bot native operation failed",
            {{"module", session.ns},
             {"stage", session.database},
             {"turn", turn},
             {"operation", std::string(operation)},
             {"error", std::string(text::first_code_points(redacted, kLoggedErrorChars))}});
}

void note_conflict_resend(const request::RequestSession& session, const std::string& turn, std::string_view operation,
                          int resend) {
  log::info(kRowsTarget, "bot row statement met a write conflict; sent again",
            {{"module", session.ns},
             {"turn", turn},
             {"operation", std::string(operation)},
             {"resend", std::to_string(resend)}});
}

}  // namespace

json::Value reply_text_args(const std::string& turn, std::string_view model, bool closing, std::string_view status,
                            std::optional<std::string_view> body) {
  std::vector<json::Member> members{{"turn", text(turn), {}},
                                    {"model", text(model), {}},
                                    {"closing", json::Value::boolean(closing), {}},
                                    {"status", text(status), {}}};
  if (body) members.push_back({"body", text(*body), {}});
  return json::Value::object(std::move(members));
}

std::string log_turn_of(const json::Value& args) {
  if (!args.is_object()) return {};
  const auto* turn = args.find("turn");
  if (turn == nullptr || !turn->is_string()) return {};
  const std::string& id = turn->as_string();
  if (id.size() > 2048) return {};
  // The database quotes a key that begins with a digit ("bot_turn:⟨1abc⟩").
  const auto key = db::read_record_key(id, kTurnTable);
  if (!key || !std::all_of(key->begin(), key->end(), is_word_byte)) return {};
  return id;
}

std::string_view operation_label(std::string_view statement) {
  if (statement.size() < 20 || !statement.starts_with(kStandardHead) || !statement.ends_with(kStandardTail)) {
    return kInlineOperation;
  }
  const auto name =
      statement.substr(kStandardHead.size(), statement.size() - kStandardHead.size() - kStandardTail.size());
  for (const char c : name) {
    if (!is_word_byte(c) && c != ':') return kInlineOperation;
  }
  return name;
}

namespace {

// Every row request's start: the bearer step, then $args bound.
boost::asio::awaitable<std::expected<request::Bindings, std::string>> args_after_bearer(
    const request::RequestSession& session, json::Value args, const ReplyCaller& caller) {
  // A renewal that failed while the reply waits for the database (whose
  // absence fails the renewal too) leaves the statement to wait for it;
  // the token has a minute left, and the wait renews it when due.
  if (auto bearer = co_await refresh_turn_bearer(session, caller); !bearer && !may_wait_for_database(caller))
    co_return std::unexpected(std::move(bearer.error()));
  request::Bindings bindings;
  bindings.emplace_back("args", std::move(args));
  co_return bindings;
}

bool reached_no_database(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  return cause != nullptr && cause->transport == http::HttpErrc::kConnect;
}

// The statement went out and its answer never came: its connection broke
// first, or the database stopped answering (hung) and the request was
// abandoned, which a hung database may still run once it goes on.
bool answer_lost(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  return cause != nullptr && (cause->unanswered || cause->transport == http::HttpErrc::kReceive ||
                              cause->transport == http::HttpErrc::kSend);
}

// Whether the database was out of the reply's reach for the statement: no
// connection, or no answer at all, not even to its health check.
bool out_of_reach(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  return reached_no_database(error) || (cause != nullptr && cause->unanswered);
}

// What a row request that failed on its way goes on with: nothing more, or
// sending it again once the database is back. A statement that reached no
// database never ran, so it goes out again as it is; one whose answer was
// lost goes out again only when running it twice does its work once.
enum class AfterFailure { kStop, kResend, kResendLost };
AfterFailure after_failure(const module::ModuleSubstrateError& error, Resend resend) {
  if (reached_no_database(error)) return AfterFailure::kResend;
  if (resend == Resend::kAfterLoss && answer_lost(error)) return AfterFailure::kResendLost;
  return AfterFailure::kStop;
}

// After a statement that found no database: whether to send it again,
// having paused. The bearer is renewed when due; while the database is
// away its renewal fails too, and the wait goes on, as the statement waits.
boost::asio::awaitable<bool> pause_for_database(const request::RequestSession& session, const ReplyCaller& caller) {
  note_database_reach(caller, false);
  if (!may_wait_for_database(caller)) co_return false;
  co_await pause_on_reply_clock(caller, kUnreachedPause);
  (void)co_await refresh_turn_bearer(session, caller);
  co_return true;
}

// Built outside the coroutines: g++ 12 mishandles a braced temporary built in one.
RowFailure row_failure(std::string text, bool database_away) {
  RowFailure out;
  out.text = std::move(text);
  out.database_away = database_away;
  return out;
}

// A lost answer the request could not make good leaves the session
// uncertain, and the reply knows the database took it; a later answer
// (a value, or a refusal the database gave) tells what became of it.
void settle_loss(const request::RequestSession& session, const ReplyCaller& caller, bool unknown) {
  if (!unknown) return;
  session.uncertain->store(true);
  note_database_lost(caller);
}

// A write conflict with another writer of the same rows (a stop beside the
// drive's write, say): the engine refused the statement whole, and its text
// is one transaction of its own, so sending it again cannot do anything
// twice.
bool write_conflicted(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  return cause != nullptr && cause->kind == error::LibError::Kind::kTransactionConflict;
}

// Conflicts end as the other writer commits; a statement still refused
// after these is one that contends with a writer that keeps coming back.
constexpr int kConflictResends = 8;
constexpr std::chrono::milliseconds kConflictPause{25};

boost::asio::awaitable<void> pause_after_conflict(const ReplyCaller& caller, int resends) {
  const auto pause = kConflictPause * resends;
  if (caller && caller->clock.sleep) {
    co_await caller->clock.sleep(pause);
  } else {
    co_await async::sleep_for(pause);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, std::string>> call_bot_row_function(
    const request::RequestSession& session, std::string_view statement, json::Value args, const ReplyCaller& caller,
    Resend resend) {
  auto told = co_await call_bot_row_function_telling(session, statement, std::move(args), caller, resend);
  if (!told) co_return std::unexpected(std::move(told.error().text));
  co_return std::move(*told);
}

boost::asio::awaitable<std::expected<json::Value, RowFailure>> call_bot_row_function_telling(
    const request::RequestSession& session, std::string_view statement, json::Value args, const ReplyCaller& caller,
    Resend resend) {
  const std::string turn = log_turn_of(args);
  const std::string_view operation = operation_label(statement);
  auto bindings = co_await args_after_bearer(session, std::move(args), caller);
  if (!bindings) co_return std::unexpected(row_failure(std::move(bindings.error()), false));
  auto answer = co_await request::request_query(session, std::string(statement), *bindings);
  bool unknown = false;  // an answer lost and not yet made good
  // Each await in a statement of its own: g++ 12 mishandles one in a condition.
  while (!answer) {
    const auto next = after_failure(answer.error(), resend);
    if (next == AfterFailure::kStop) break;
    unknown = unknown || next == AfterFailure::kResendLost;
    const bool again = co_await pause_for_database(session, caller);
    if (!again) break;
    // The lost statement's outcome is what the next answer tells.
    if (unknown) session.uncertain->store(false);
    answer = co_await request::request_query(session, std::string(statement), *bindings);
  }
  for (int resends = 1; !answer && write_conflicted(answer.error()) && resends <= kConflictResends; ++resends) {
    note_conflict_resend(session, turn, operation, resends);
    co_await pause_after_conflict(caller, resends);
    answer = co_await request::request_query(session, std::string(statement), *bindings);
  }
  note_database_reach(caller, answer || !out_of_reach(answer.error()));
  if (answer) co_return std::move(*answer);
  // A function that threw (a refusal, a lease held elsewhere) changed
  // nothing: the session stays usable for the reply's next statements and
  // ends cleanly.
  if (tool_kit::is_answered_statement_error(answer.error())) {
    session.uncertain->store(false);
  } else {
    settle_loss(session, caller, unknown || answer_lost(answer.error()));
  }
  auto failure = row_failure(answer.error().text(), reached_no_database(answer.error()) || answer_lost(answer.error()));
  warn_row_failure(session, turn, operation, failure.text);
  co_return std::unexpected(std::move(failure));
}

boost::asio::awaitable<std::expected<std::vector<RowStatementOutcome>, std::string>> call_bot_row_statements(
    const request::RequestSession& session, std::string_view statements, json::Value args, const ReplyCaller& caller,
    Resend resend) {
  const std::string turn = log_turn_of(args);
  auto bindings = co_await args_after_bearer(session, std::move(args), caller);
  if (!bindings) co_return std::unexpected(std::move(bindings.error()));
  auto answers = co_await request::request_query_each(session, std::string(statements), *bindings);
  bool unknown = false;  // an answer lost and not yet made good
  for (int conflicts = 0;;) {
    if (!answers) {
      const auto next = after_failure(answers.error(), resend);
      if (next == AfterFailure::kStop) break;
      unknown = unknown || next == AfterFailure::kResendLost;
      const bool again = co_await pause_for_database(session, caller);
      if (!again) break;
      if (unknown) session.uncertain->store(false);
    } else {
      const bool conflicted = resend == Resend::kAfterLoss &&
                              std::any_of(answers->begin(), answers->end(), [](const db::StatementOutcome& one) {
                                return !one && one.error().is(error::LibError::Kind::kTransactionConflict);
                              });
      if (!conflicted || ++conflicts > kConflictResends) break;
      note_conflict_resend(session, turn, kInlineOperation, conflicts);
      co_await pause_after_conflict(caller, conflicts);
    }
    answers = co_await request::request_query_each(session, std::string(statements), *bindings);
  }
  note_database_reach(caller, answers || !out_of_reach(answers.error()));
  if (!answers) {
    settle_loss(session, caller, unknown || answer_lost(answers.error()));
    std::string failure = answers.error().text();
    warn_row_failure(session, turn, kInlineOperation, failure);
    co_return std::unexpected(std::move(failure));
  }
  std::vector<RowStatementOutcome> out;
  out.reserve(answers->size());
  for (auto& answer : *answers) {
    if (answer) {
      out.emplace_back(std::move(*answer));
      continue;
    }
    std::string failure = module::lib_error_into_substrate(answer.error()).text();
    warn_row_failure(session, turn, kInlineOperation, failure);
    out.emplace_back(std::unexpected(std::move(failure)));
  }
  co_return out;
}

BudgetOutcome budget_outcome_from(const json::Value& answer) {
  BudgetOutcome out;
  const auto* o = answer_object(answer);
  if (o == nullptr) return out;
  if (auto status = json_text_member(*o, "status")) out.status = std::move(*status);
  out.reason = json_text_member(*o, "reason");
  return out;
}

bool stop_requested_from(const json::Value& answer) {
  const auto* o = answer_object(answer);
  if (o == nullptr) return false;
  const auto* stop = o->find("stop");
  return stop != nullptr && stop->is_bool() && stop->as_bool();
}

boost::asio::awaitable<std::expected<void, std::string>> write_reply_text(
    const request::RequestSession& session, const std::string& turn, std::string_view model, bool closing,
    std::string_view status, std::optional<std::string_view> body, const ReplyCaller& caller) {
  auto answer = co_await call_bot_row_function(
      session, kReplyTextSql, reply_text_args(turn, model, closing, status, body), caller, Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<bool, std::string>> append_reply_text(const request::RequestSession& session,
                                                                           const std::string& turn,
                                                                           std::string_view model,
                                                                           std::string_view added, std::size_t at,
                                                                           const ReplyCaller& caller) {
  // Sent again after a lost answer, an append that had landed finds the
  // longer text and appends nothing; the writer then sends the whole text.
  auto answer = co_await call_bot_row_function(session, kReplyTextSql, append_text_args(turn, model, added, at), caller,
                                               Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* o = answer_object(*answer);
  const auto* appended = o == nullptr ? nullptr : o->find("appended");
  co_return appended != nullptr && appended->is_bool() && appended->as_bool();
}

boost::asio::awaitable<std::expected<void, std::string>> record_tool_row(
    const request::RequestSession& session, std::string_view statement, const std::string& turn, std::string_view name,
    std::string_view body, const ReplyCaller& caller, std::string_view key) {
  auto answer = co_await call_bot_row_function(session, statement, tool_row_args(turn, name, body, key), caller,
                                               Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<BudgetOutcome, std::string>> bump_turn_budget(
    const request::RequestSession& session, const std::string& turn, std::int64_t tool_calls, std::int64_t tokens,
    const ReplyCaller& caller) {
  auto answer = co_await call_bot_row_function(session, kBumpBudgetSql, budget_args(turn, tool_calls, tokens), caller,
                                               Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return budget_outcome_from(*answer);
}

boost::asio::awaitable<bool> reply_stop_requested(const request::RequestSession& session, const std::string& turn,
                                                  const ReplyCaller& caller) {
  auto answer = co_await call_bot_row_function(session, kReplyStateSql, turn_args(turn), caller, Resend::kAfterLoss);
  co_return answer&& stop_requested_from(*answer);
}

namespace {

db::QueryBindings claim_bindings(const db::DbClient& system, std::string_view statement, const json::Value& args) {
  db::QueryBindings claim(system, std::string(statement));
  claim.bind("args", args);
  return claim;
}

// `wait`: a claim that found no database, or lost its answer, is made
// again after a pause while the caller waits for the database (a claim
// made twice is made once).
boost::asio::awaitable<std::expected<json::Value, std::string>> run_claim(
    const request::RequestSession& session, const db::DbClient& system, std::string_view statement,
    const std::string& turn, const std::string& owner, const ReplyCaller& caller, bool wait) {
  const json::Value args = lease_args(turn, owner);
  auto claiming = db::query_statement(claim_bindings(system, statement, args));
  auto answer = co_await std::move(claiming);
  while (wait && !answer && (request::is_unsent(answer.error()) || request::is_lost(answer.error())) &&
         may_wait_for_database(caller)) {
    note_database_reach(caller, false);
    co_await pause_on_reply_clock(caller, kUnreachedPause);
    auto again = db::query_statement(claim_bindings(system, statement, args));
    answer = co_await std::move(again);
  }
  note_database_reach(caller,
                      answer || !(request::is_unsent(answer.error()) || db::is_database_unanswered(answer.error())));
  if (answer) co_return std::move(*answer);
  std::string failure = answer.error().text();
  warn_row_failure(session, turn, operation_label(kClaimLeaseSql), failure);
  co_return std::unexpected(std::move(failure));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> claim_turn_lease(const request::RequestSession& session,
                                                                          const db::DbClient& system,
                                                                          const std::string& turn,
                                                                          const std::string& owner,
                                                                          const ReplyCaller& caller) {
  auto answer = co_await run_claim(session, system, kClaimLeaseSql, turn, owner, caller, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<bool, std::string>> claim_turn_lease_reading_stop(
    const request::RequestSession& session, const db::DbClient& system, const std::string& turn,
    const std::string& owner, const ReplyCaller& caller) {
  auto answer = co_await run_claim(session, system, kClaimLeaseStateSql, turn, owner, caller, true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return stop_requested_from(*answer);
}

boost::asio::awaitable<std::expected<bool, std::string>> tool_budget_open(const request::RequestSession& session,
                                                                          const ClaimedTurn& turn,
                                                                          const ReplyCaller& caller) {
  if (turn.tool_call_budget == 0) co_return false;
  auto answer =
      co_await call_bot_row_function(session, kToolBudgetScript, turn_args(turn.turn), caller, Resend::kAfterLoss);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->is_bool() && answer->as_bool();
}

boost::asio::awaitable<std::optional<bool>> turn_heartbeat_flag(const db::DbClient& client, const std::string& turn) {
  auto answer =
      co_await db::query_statement(db::QueryBindings(client, std::string(kHeartbeatFlagSql)).bind("turn", turn));
  if (!answer) co_return std::nullopt;
  if (answer->is_bool()) co_return answer->as_bool();
  if (answer->is_array() && !answer->items().empty() && answer->items().front().is_bool()) {
    co_return answer->items().front().as_bool();
  }
  co_return std::nullopt;
}

std::string reply_error_text(std::string_view failure) {
  constexpr std::string_view kTokens =
      "Tokens per user per day is reached \xE2\x80\x94 it counts the last 24 hours and opens again as that usage ages "
      "out. An admin can raise it under Settings \xE2\x86\x92 Bots.";
  constexpr std::string_view kDepth =
      "Ask depth is reached \xE2\x80\x94 a new ask that is not nested under this reply can open. An admin can raise "
      "Ask depth under Settings \xE2\x86\x92 Bots.";
  // Tested in order: "parent reply is not open" before "reply is not open", which it contains.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTable{{
      {"Today's token limit for your account is reached", kTokens},
      {"Nested ask depth limit reached", kDepth},
      {"ask depth exceeded", kDepth},
      {"no bot by that name", "no bot by that name"},
      {"bot has no channel", "bot has no channel"},
      {"a reply is already in progress", "a reply is already in progress"},
      {"bot readme is unreadable", "bot readme is unreadable"},
      {"bot is archived", "bot is archived"},
      {"bot cannot ask itself", "bot cannot ask itself"},
      {"parent reply is not open", "parent reply is not open"},
      {"caller deadline exceeded", "caller deadline exceeded"},
      {"no reply in progress", "no reply in progress"},
      {"reply is not open", "reply is not open"},
      {"reply is not waiting for approval", "reply is not waiting for approval"},
      {"module and tool are required", "module and tool are required"},
      {"pending tool approval requires tool, module, and tool_use_id",
       "pending tool approval requires tool, module, and tool_use_id"},
      {"reply was stopped", "reply was stopped"},
      {"lease owner is required", "lease owner is required"},
      {"reply lease is held by another worker", "reply lease is held by another worker"},
  }};
  for (const auto& [contained, shown] : kTable) {
    if (failure.find(contained) != std::string_view::npos) return std::string(shown);
  }
  return std::string(kCouldNotOpen);
}

}  // namespace kavro::bot_rows
