/*
 * Writes the audit trail of tool calls: a row in `mcp_audit` is created with outcome 'open' before
 * the work and updated once to 'ok' or 'error' after it. Inputs get the request's origin added and
 * are redacted before they are bound. An opening can go out alone, inside the admission's
 * transaction, or as a pair through `JoinedRow`, which saves round trips by sending two rows in
 * one query. Callers see only two fixed texts, `kAttributionUnavailable` and
 * `kAttributionUncertain`; the database's own error goes to the log, redacted.
 */
#include "audit/audit_rows.hpp"

#include <utility>
#include <vector>

#include "audit/error_text_checks.hpp"
#include "audit/redaction.hpp"
#include "db/account_hold.hpp"
#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "db/statement_outcomes.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "text/ascii.hpp"

namespace kavro::audit {
namespace {

// The statement is put together from a head, an optional caller module and a tail, so that
// `caller_module` is not set at all when there is none.
constexpr std::string_view kOpenHead =
    "LET $row = (CREATE ONLY mcp_audit SET tool = $tool, user = type::record('user', $user), ";
constexpr std::string_view kOpenCallerModule = "caller_module = $caller_module, ";
constexpr std::string_view kOpenTail = "outcome = 'open', inputs = $inputs, outputs = {}); RETURN <string>$row.id;";
// The condition on 'open' lets a row be completed only once. A second completion matches nothing
// and returns no id, which the callers read as a failure.
constexpr std::string_view kComplete =
    "UPDATE type::record('mcp_audit', $key) SET outcome = $outcome, outputs = $outputs, error = IF $has_error { "
    "$error } ELSE { NONE } WHERE outcome = 'open' RETURN VALUE <string>id;";

// Audit values travel as query bindings, which take the library's JSON tree.
json::Value to_binding(const nlohmann::json& v) {
  // Recurses through objects and arrays. Kinds without a JSON counterpart, such as binary values,
  // end as null in the default branch.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<json::Member> members;
      members.reserve(v.size());
      for (const auto& [k, e] : v.items()) members.push_back(json::Member{k, to_binding(e), {}});
      return json::Value::object(std::move(members));
    }
    case nlohmann::json::value_t::array: {
      std::vector<json::Value> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(to_binding(e));
      return json::Value::array(std::move(items));
    }
    case nlohmann::json::value_t::string:
      return json::Value::string(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return json::Value::boolean(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // Numbers travel as their text, so a large integer such as 18446744073709551615 is not
      // forced through a double.
      auto text = v.dump();
      // NaN and the infinities dump as null: JSON has no spelling for them.
      if (text == "null") return json::Value();
      return json::Value::number(std::move(text));
    }
    default:
      return json::Value();
  }
}

std::optional<std::string> last_record_id(const std::vector<db::QueryStatementResult>& results) {
  // Searched from the back because the id is returned by the last statement; the LET before it
  // carries none. An UPDATE that matched no row gives an empty list, hence nullopt.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (auto id = record_id_json_text(*it)) return id;
  }
  return std::nullopt;
}

using audit::contains_any;

}  // namespace

namespace {

// Follows the first row's LET in the same query. The results come in the order LET, RETURN, LET,
// RETURN, and `JoinedRow::open_with` reads them by that index. The second row is created only if
// the first one got an id, and its parameters carry the prefix `joined_` to stay apart from the
// first row's.
constexpr std::string_view kJoinedOpen =
    "RETURN <string>$row.id;\n"
    "LET $joined_row = IF $row.id != NONE { (CREATE ONLY mcp_audit SET tool = $joined_tool, "
    "user = type::record('user', $joined_user), ";
constexpr std::string_view kJoinedOpenCallerModule = "caller_module = $joined_caller_module, ";
constexpr std::string_view kJoinedOpenTail =
    "outcome = 'open', inputs = $joined_inputs, outputs = {}) } ELSE { NONE };\n"
    "RETURN <string>$joined_row.id;";
// The joined row first; this one then with the values its completion
// calls for.
constexpr std::string_view kJoinedComplete =
    "LET $joined_done = (UPDATE type::record('mcp_audit', $joined_key) SET outcome = $joined_outcome, outputs = "
    "$joined_outputs, "
    "error = IF $joined_has_error { $joined_error } ELSE { NONE } WHERE outcome = 'open' RETURN VALUE <string>id);\n"
    "RETURN $joined_done;\n"
    "LET $joined_ok = array::len($joined_done ?? []) > 0;\n"
    "UPDATE type::record('mcp_audit', $key) SET outcome = IF $joined_ok { $outcome } ELSE { $if_not_outcome }, "
    "outputs = IF $joined_ok { $outputs } ELSE { $if_not_outputs }, "
    "error = IF $joined_ok { IF $has_error { $error } ELSE { NONE } } "
    "ELSE { IF $if_not_has_error { $if_not_error } ELSE { NONE } } "
    "WHERE outcome = 'open' RETURN VALUE <string>id;";

// What the row's opening binds: the actor's user id and the inputs with the
// origin added and redacted; none (logged) without an actor.
struct OpenValues {
  std::string user;
  json::Value inputs;
  std::string caller_module;
};

std::optional<OpenValues> open_values(const request::RequestSession& session, const AuditCaller& caller,
                                      const std::string& tool, nlohmann::json inputs) {
  // The row links to a user record, so a caller whose actor text does not parse as one cannot be
  // audited; the log line is the only trace left of it.
  const auto user = module::parse_user_record_id(caller.actor);
  if (!user) {
    log::error(log::kMcpTarget, "target audit missing actor", {{"tool", tool}, {"module", session.ns}});
    return std::nullopt;
  }
  // The origin is added before the redaction, so it is covered by it like the rest of the inputs.
  const auto redacted = redact_audit_value(with_audit_origin(std::move(inputs), caller.origin));
  // An absent caller module becomes an empty string here. It is still bound, but the SQL leaves
  // out the clause that would use it.
  return OpenValues{*user, to_binding(redacted), caller.caller_module.value_or(std::string())};
}

// Null without an error; the callers derive `has_error` from whether this is an object, so the
// flag and the value cannot disagree. The class is chosen from the raw text, because redaction
// could remove the words it looks for, and only the redacted message is stored.
json::Value error_binding(const std::optional<std::string>& error) {
  if (!error) return json::Value();
  return json::Value::object({json::Member{"class", json::Value::string(std::string(audit_error_category(*error))), {}},
                              json::Member{"message", json::Value::string(redact_audit_text(*error)), {}}});
}

// One completion's statements judged as complete_audit_row judges its own.
std::expected<void, std::string> judged_completion(const db::StatementOutcome& update,
                                                   const db::StatementOutcome* returned, const std::string& row_id,
                                                   const std::string& module) {
  // `returned` is set when the UPDATE sits inside a LET and a separate RETURN gives its ids; it is
  // null when the UPDATE answers for itself.
  const db::StatementOutcome& named = returned != nullptr ? *returned : update;
  // The update's own error is preferred, since a failure of the RETURN after it may be only a
  // consequence.
  const db::StatementOutcome& failed = !update ? update : named;
  if (!failed) {
    log::error(log::kMcpTarget, "target audit complete failed",
               {{"error", redact_audit_text(failed.error().text())}, {"tool_audit", row_id}, {"module", module}});
    return std::unexpected(std::string(kAttributionUncertain));
  }
  // The statements ran, but no row was both named and still open, so nothing was completed: a
  // warning in the log and an uncertain result for the caller.
  if (!record_id_json_text(*named)) {
    log::warn(log::kMcpTarget, "target audit complete did not update an open row",
              {{"tool_audit", row_id}, {"module", module}});
    return std::unexpected(std::string(kAttributionUncertain));
  }
  return {};
}

// One opening's statements (the CREATE and the RETURN of its id) judged as
// open_audit_row judges its own.
std::expected<std::string, std::string> judged_open(const db::StatementOutcome& created,
                                                    const db::StatementOutcome& returned, const std::string& tool,
                                                    const std::string& module) {
  // The CREATE's error is looked at first for the same reason as in `judged_completion`. Every way
  // an opening fails gives the caller the same text, so the work is not started without a row.
  const db::StatementOutcome& failed = !created ? created : returned;
  if (!failed) {
    log::error(log::kMcpTarget, "target audit open failed",
               {{"error", redact_audit_text(failed.error().text())}, {"tool", tool}, {"module", module}});
    return std::unexpected(std::string(kAttributionUnavailable));
  }
  auto id = record_id_json_text(*returned);
  if (!id) {
    log::error(log::kMcpTarget, "target audit open returned no id", {{"tool", tool}, {"module", module}});
    return std::unexpected(std::string(kAttributionUnavailable));
  }
  return std::move(*id);
}

}  // namespace

boost::asio::awaitable<std::expected<db::DbClient, std::string>> audit_system_connection(
    const config::EnvConfig& config, const request::RequestSession& session) {
  // The rows are written over a system connection to the session's database and not with the
  // caller's own rights.
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) {
    log::error(log::kMcpTarget, "target audit system connection failed",
               {{"error", redact_audit_text(client.error().text())}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  co_return std::move(*client);
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_tool_audit(
    const tool_kit::ServiceContext& context, std::string tool, nlohmann::json inputs,
    const request::RequestSession& session) {
  const tool_kit::CallerState& caller = *context.caller;
  // Copies the caller's fields, so the coroutine below owns them while it is suspended.
  AuditCaller who{caller.user_record, caller.caller_module, caller.audit_origin};
  auto id =
      co_await open_audit_row(context.service->config, session, std::move(who), std::move(tool), std::move(inputs));
  co_return id;
}

boost::asio::awaitable<std::expected<void, std::string>> complete_tool_audit(const tool_kit::ServiceContext& context,
                                                                             const request::RequestSession& session,
                                                                             std::string row_id, nlohmann::json outputs,
                                                                             std::optional<std::string> error) {
  auto done = co_await complete_audit_row(context.service->config, session, std::move(row_id), std::move(outputs),
                                          std::move(error));
  co_return done;
}

nlohmann::json with_audit_origin(nlohmann::json inputs, const std::optional<std::string>& origin) {
  if (!origin) return inputs;
  // Objects receive the origin as one more member, replacing one of the same name. Anything else
  // is wrapped: the input 5 becomes an object holding the origin and "value": 5. Without an origin
  // the inputs stay as they are.
  if (inputs.is_object()) {
    inputs[std::string(kOriginMember)] = *origin;
    return inputs;
  }
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped[std::string(kOriginMember)] = *origin;
  wrapped["value"] = std::move(inputs);
  return wrapped;
}

namespace {

// The opening inside the admission's transaction, under names of its own
// beside the revalidation's.
constexpr std::string_view kAdmittedOpenHead =
    "LET $audit_row = (CREATE ONLY mcp_audit SET tool = $audit_tool, user = type::record('user', $audit_user), ";
constexpr std::string_view kAdmittedOpenCallerModule = "caller_module = $audit_caller_module, ";
constexpr std::string_view kAdmittedOpenTail = "outcome = 'open', inputs = $audit_inputs, outputs = {});";
// Kept apart from the CREATE, as `AdmissionWrite` has separate places for the statements to run
// and for the one whose result is handed back.
constexpr std::string_view kAdmittedOpenAnswer = "RETURN <string>$audit_row.id;";

}  // namespace

std::optional<request::AdmissionWrite> admission_opening(const AuditCaller& caller, const std::string& tool,
                                                         nlohmann::json inputs) {
  const auto user = module::parse_user_record_id(caller.actor);
  // Returns nullopt without logging, unlike `open_values`; the caller then has no opening to send
  // with the admission.
  if (!user) return std::nullopt;
  const auto redacted = redact_audit_value(with_audit_origin(std::move(inputs), caller.origin));
  request::AdmissionWrite write;
  write.sql = kAdmittedOpenHead;
  if (caller.caller_module) write.sql += kAdmittedOpenCallerModule;
  write.sql += kAdmittedOpenTail;
  write.answer = kAdmittedOpenAnswer;
  write.bindings.emplace_back("audit_tool", json::Value::string(tool));
  write.bindings.emplace_back("audit_user", json::Value::string(*user));
  // Bound even when the clause is left out, so the list of bindings is the same in both cases.
  write.bindings.emplace_back("audit_caller_module", json::Value::string(caller.caller_module.value_or(std::string())));
  write.bindings.emplace_back("audit_inputs", to_binding(redacted));
  return write;
}

std::optional<std::expected<std::string, std::string>> take_admission_opening(request::RequestSession& session,
                                                                              const std::string& tool) {
  // The outer optional says whether an opening went along with the admission at all; the inner
  // expected says whether it gave an id. Nullopt must therefore not be read as a failed opening.
  if (!session.admission_write) return std::nullopt;
  // Taken out of the session, so the answer is used once and a second call returns nullopt.
  auto answer = std::exchange(session.admission_write, std::nullopt);
  // The transaction that created the row committed; only its id can be missing.
  const db::StatementOutcome created{json::Value()};
  return judged_open(created, *answer, tool, session.ns);
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_audit_row(const config::EnvConfig& config,
                                                                               const request::RequestSession& session,
                                                                               AuditCaller caller, std::string tool,
                                                                               nlohmann::json inputs) {
  // The connection comes first: if it fails, the inputs are neither redacted nor converted.
  auto client = co_await audit_system_connection(config, session);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto values = open_values(session, caller, tool, std::move(inputs));
  if (!values) co_return std::unexpected(std::string(kAttributionUnavailable));

  std::string sql(kOpenHead);
  if (caller.caller_module) sql += kOpenCallerModule;
  sql += kOpenTail;
  db::QueryBindings query(*client, std::move(sql));
  query.bind("tool", tool)
      .bind("user", values->user)
      .bind("caller_module", values->caller_module)
      .bind("inputs", values->inputs);
  auto results = co_await db::query_statements(std::move(query));
  if (!results) {
    log::error(log::kMcpTarget, "target audit open failed",
               {{"error", redact_audit_text(results.error().text())}, {"tool", tool}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  // Covers a query whose statements ran but gave no usable id, such as the text NONE that a cast
  // of a missing id produces.
  auto id = last_record_id(*results);
  if (!id) {
    log::error(log::kMcpTarget, "target audit open returned no id", {{"tool", tool}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  co_return std::move(*id);
}

boost::asio::awaitable<std::expected<void, std::string>> complete_audit_row(const config::EnvConfig& config,
                                                                            const request::RequestSession& session,
                                                                            std::string row_id, nlohmann::json outputs,
                                                                            std::optional<std::string> error) {
  // Built before the first await from the optional error; the same optional decides between
  // 'error' and 'ok' below.
  const json::Value error_value = error_binding(error);
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) {
    log::error(log::kMcpTarget, "target audit complete connection failed",
               {{"error", redact_audit_text(client.error().text())}, {"tool_audit", row_id}, {"module", session.ns}});
    // Nothing has been sent yet, so the row surely stays open and the text is "unavailable". After
    // the query is sent a failure gives "uncertain", because the update may have been written
    // without its answer arriving.
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  db::QueryBindings query(*client, std::string(kComplete));
  query.bind("key", audit_row_key(row_id))
      .bind("outcome", std::string_view(error ? "error" : "ok"))
      .bind("outputs", to_binding(outputs))
      .bind("has_error", error_value.is_object())
      .bind("error", error_value);
  auto results = co_await db::query_statements(std::move(query));
  if (!results) {
    log::error(log::kMcpTarget, "target audit complete failed",
               {{"error", redact_audit_text(results.error().text())}, {"tool_audit", row_id}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUncertain));
  }
  // A query without an error is not enough: the id has to come back, otherwise the row was missing
  // or no longer open.
  if (!last_record_id(*results)) {
    log::warn(log::kMcpTarget, "target audit complete did not update an open row",
              {{"tool_audit", row_id}, {"module", session.ns}});
    co_return std::unexpected(std::string(kAttributionUncertain));
  }
  co_return std::expected<void, std::string>{};
}

// Keeps pointers to the configuration and the session, so both must outlive this object. The
// caller, tool and inputs are owned, since they are needed only when the row is opened.
JoinedRow::JoinedRow(const config::EnvConfig& config, const request::RequestSession& session, AuditCaller caller,
                     std::string tool, nlohmann::json inputs)
    : config_(&config),
      session_(&session),
      caller_(std::move(caller)),
      tool_(std::move(tool)),
      inputs_(std::move(inputs)) {}

boost::asio::awaitable<std::expected<void, std::string>> JoinedRow::open_alone() {
  // Only a pending row is sent, because `inputs_` is moved away by the attempt. Later calls repeat
  // the outcome: success once the row is open, the same error after a failure, with no second row
  // written.
  if (state_ == State::kPending) {
    auto opening = open_audit_row(*config_, *session_, caller_, tool_, std::move(inputs_));
    auto opened = co_await std::move(opening);
    if (opened) {
      row_ = std::move(*opened);
      state_ = State::kOpen;
    } else {
      state_ = State::kFailed;
    }
  }
  if (state_ == State::kFailed) co_return std::unexpected(std::string(kAttributionUnavailable));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> JoinedRow::open_with(AuditCaller caller,
                                                                                     std::string tool,
                                                                                     nlohmann::json inputs) {
  // The joined opening is possible only as the first attempt; a row already opened alone cannot
  // take another one along.
  if (state_ != State::kPending) co_return std::unexpected(std::string(kAttributionUnavailable));
  // Set to failed in advance, so that each early return before the query is sent leaves the object
  // in a state that needs no further care.
  state_ = State::kFailed;
  auto client = co_await audit_system_connection(*config_, *session_);
  // The result of this method speaks for the other row. How this object's own row fared is kept in
  // `state_` and `row_`.
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto own = open_values(*session_, caller_, tool_, std::move(inputs_));
  if (!own) co_return std::unexpected(std::string(kAttributionUnavailable));
  // Without an actor the joined row is not written: this one opens alone and
  // the other fails as its own opening would.
  auto joined = open_values(*session_, caller, tool, std::move(inputs));

  std::string sql(kOpenHead);
  if (caller_.caller_module) sql += kOpenCallerModule;
  // The first row's opening ends without its RETURN here, because `kJoinedOpen` begins with that
  // statement, and the branch without a joined row adds it itself.
  sql += "outcome = 'open', inputs = $inputs, outputs = {});\n";
  if (joined) {
    sql += kJoinedOpen;
    if (caller.caller_module) sql += kJoinedOpenCallerModule;
    sql += kJoinedOpenTail;
  } else {
    sql += "RETURN <string>$row.id;";
  }
  db::QueryBindings query(*client, std::move(sql));
  query.bind("tool", tool_)
      .bind("user", own->user)
      .bind("caller_module", own->caller_module)
      .bind("inputs", own->inputs);
  if (joined) {
    query.bind("joined_tool", tool)
        .bind("joined_user", joined->user)
        .bind("joined_caller_module", joined->caller_module)
        .bind("joined_inputs", joined->inputs);
  }
  // Marked just before sending: if the coroutine is destroyed during the await, the state shows
  // that the query may have reached the database.
  state_ = State::kSent;
  auto sending = db::query_each(std::move(query));
  auto answers = co_await std::move(sending);
  // Without an answer (the call was cancelled meanwhile, the connection
  // broke) the rows may or may not have been written: unsettled.
  if (answers) state_ = State::kFailed;
  // Two results are the least that can be judged, the CREATE and the RETURN of this row's own id.
  if (!answers || answers->size() < 2) {
    const std::string error = answers ? std::string("missing statement results") : answers.error().text();
    log::error(log::kMcpTarget, "target audit open failed",
               {{"error", redact_audit_text(error)}, {"tool", tool_}, {"module", session_->ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  auto& each = *answers;
  auto opened = judged_open(each[0], each[1], tool_, session_->ns);
  // A failed first row means failure for the joined one too, as the SQL creates the second only
  // when the first has an id.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  row_ = std::move(*opened);
  // Set before the joined row is judged, so this row counts as open and can be completed even if
  // the other one failed.
  state_ = State::kOpen;
  if (!joined) co_return std::unexpected(std::string(kAttributionUnavailable));
  if (each.size() < 4) {
    log::error(log::kMcpTarget, "target audit open returned no id", {{"tool", tool}, {"module", session_->ns}});
    co_return std::unexpected(std::string(kAttributionUnavailable));
  }
  // Results 2 and 3 are the second CREATE and its RETURN. For a row that was not created the
  // RETURN yields no usable id, which `judged_open` turns into an error.
  auto other = judged_open(each[2], each[3], tool, session_->ns);
  // Set only once both rows are known to exist.
  if (other) joined_ = true;
  co_return other;
}

// Sends nothing: it holds the other row's completion until `complete_both` writes it together with
// this row's. A second call replaces the first one's values.
void JoinedRow::defer(std::string row_id, nlohmann::json outputs, std::optional<std::string> error) {
  deferred_.emplace(Deferred{std::move(row_id), std::move(outputs), std::move(error)});
}

boost::asio::awaitable<JoinedRow::Completed> JoinedRow::complete_both(Completion done, Completion if_not) {
  // `defer` must have been called before, as the optional is read without a check. It is emptied
  // at once, so the same completion cannot be sent twice.
  Deferred joined = std::move(*deferred_);
  deferred_.reset();
  auto client = co_await db::module_system_connection(*config_, session_->ns, session_->database);
  if (!client) {
    log::error(
        log::kMcpTarget, "target audit complete connection failed",
        {{"error", redact_audit_text(client.error().text())}, {"tool_audit", joined.row_id}, {"module", session_->ns}});
    const std::string unavailable(kAttributionUnavailable);
    co_return Completed{std::unexpected(unavailable), std::unexpected(unavailable)};
  }
  const json::Value joined_error = error_binding(joined.error);
  const json::Value own_error = error_binding(done.error);
  // Both versions of this row's completion are bound, because whether the joined row was still
  // open is known only inside the query. If its UPDATE returns an empty list, `$joined_ok` is
  // false and the `if_not` values are stored; with one id the `done` values are.
  const json::Value if_not_error = error_binding(if_not.error);
  db::QueryBindings query(*client, std::string(kJoinedComplete));
  query.bind("joined_key", audit_row_key(joined.row_id))
      .bind("joined_outcome", std::string_view(joined.error ? "error" : "ok"))
      .bind("joined_outputs", to_binding(joined.outputs))
      .bind("joined_has_error", joined_error.is_object())
      .bind("joined_error", joined_error)
      .bind("key", audit_row_key(row_))
      .bind("outcome", std::string_view(done.error ? "error" : "ok"))
      .bind("outputs", to_binding(done.outputs))
      .bind("has_error", own_error.is_object())
      .bind("error", own_error)
      .bind("if_not_outcome", std::string_view(if_not.error ? "error" : "ok"))
      .bind("if_not_outputs", to_binding(if_not.outputs))
      .bind("if_not_has_error", if_not_error.is_object())
      .bind("if_not_error", if_not_error);
  // `query_each` gives an outcome for each statement, so the two completions can be judged
  // separately.
  auto sending = db::query_each(std::move(query));
  auto answers = co_await std::move(sending);
  // With no answer, or too few results, neither row's state is known, so both are reported as
  // uncertain.
  if (!answers || answers->size() < 4) {
    const std::string error = answers ? std::string("missing statement results") : answers.error().text();
    log::error(log::kMcpTarget, "target audit complete failed",
               {{"error", redact_audit_text(error)}, {"tool_audit", joined.row_id}, {"module", session_->ns}});
    const std::string uncertain(kAttributionUncertain);
    co_return Completed{std::unexpected(uncertain), std::unexpected(uncertain)};
  }
  auto& each = *answers;
  // The indexes follow `kJoinedComplete`: 0 is the joined UPDATE inside its LET, 1 the RETURN of
  // its ids, 2 the LET of `$joined_ok` and 3 this row's UPDATE. A statement added there shifts
  // them.
  Completed out{judged_completion(each[0], &each[1], joined.row_id, session_->ns),
                judged_completion(each[3], nullptr, row_, session_->ns)};
  co_return out;
}

std::optional<std::string> record_id_json_text(const json::Value& value) {
  if (value.is_string()) {
    const auto& s = value.as_string();
    // A missing id cast to a string arrives as the text NONE, so it and null are treated as no id.
    if (s.empty() || s == "NONE" || s == "null") return std::nullopt;
    return s;
  }
  if (value.is_array()) {
    // The first element that gives an id wins; an empty list gives none, which is how an UPDATE
    // without a match shows.
    for (const auto& item : value.items()) {
      if (auto id = record_id_json_text(item)) return id;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto* id = value.find("id");
  if (id == nullptr) return std::nullopt;
  // Tries the nested id as a value of its own first. For {"tb":"mcp_audit","id":{"String":"abc"}}
  // that finds nothing, so the table name and the inner "abc" are joined below.
  if (auto rendered = record_id_json_text(*id)) return rendered;
  const auto* tb = value.find("tb");
  if (tb == nullptr || !tb->is_string()) return std::nullopt;
  // Spelled so the row is named again whatever its key holds.
  if (id->is_string()) return db::record_id_text(tb->as_string(), id->as_string());
  if (id->is_object()) {
    const auto* inner = id->find("String");
    if (inner != nullptr && inner->is_string()) return db::record_id_text(tb->as_string(), inner->as_string());
  }
  return std::nullopt;
}

json::Value audit_row_key(std::string_view row_id) {
  // The rows are addressed by key in `type::record('mcp_audit', $key)`, so the table part of the
  // id is taken off; text from which no key can be read is bound as null.
  auto key = db::read_record_key(row_id, "mcp_audit");
  return key ? json::Value::string(std::move(*key)) : json::Value();
}

std::string_view audit_error_category(std::string_view error) {
  // The fixed prefixes are tested before the word searches, because the rest of such a message may
  // hold any word: "use_tool: function_execution_failed: permission denied" is "db" and not
  // "auth".
  if (error.starts_with("use_tool: argument_contract_refused:") ||
      error.starts_with("use_tool: invalid_function_arguments:")) {
    return "validation";
  }
  if (error.starts_with("use_tool: function_missing:") || error.starts_with("use_tool: function_execution_failed:")) {
    return "db";
  }
  if (error.starts_with("use_tool: result_encoding_failed:")) return "internal";
  if (error == "module admission failed for this request") return "auth";
  // The database holds the caller away for a while: a refusal of her, not
  // of the database.
  if (error.starts_with("module admission failed for this request: ") &&
      error.substr(error.find(": ") + 2).starts_with(db::kAccountHeldText)) {
    return "auth";
  }
  // From here on the first matching group decides, so the order matters: "database permission
  // denied" is "auth" because that test stands before the database one.
  const auto lower = text::ascii_lower(error);
  if (contains_any(lower, {"roledenied", "permission"})) return "auth";
  // "author" contains "auth", so it is taken out before the search; a message about an author
  // would otherwise count as an access error.
  if (audit::strip_words(lower, {"author"}).find("auth") != std::string::npos) return "auth";
  if (contains_any(lower, {"surrealdb", "database", "query", "transaction conflict"})) return "db";
  // Both "session" and "introspection" contain the letters "io" and are removed for the same
  // reason.
  if (audit::strip_words(lower, {"introspection", "session"}).find("io") != std::string::npos) return "io";
  if (contains_any(lower, {"file", "directory", "path", "spawn", "stat failed"})) return "io";
  if (contains_any(lower, {"invalid", "required", "must", "cannot"})) return "validation";
  // Text that matches none of the groups, the empty one included, counts as internal.
  return "internal";
}

}  // namespace kavro::audit
