#include "heartbeat/execution.hpp"

#include <utility>

#include "db/connection.hpp"
#include "db/signin.hpp"
#include "heartbeat/bot_wake.hpp"
#include "heartbeat/statement_bounds.hpp"
#include "json/writer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "registry/local_user.hpp"
#include "session/session_credential.hpp"

namespace kavro::heartbeat {
namespace {

namespace asio = boost::asio;
using error::LibError;

constexpr std::string_view kPrepare = "RETURN fn::heartbeat_prepare($task, $worker);";
constexpr std::string_view kRelease = "RETURN fn::heartbeat_release($task, $worker);";
// A heartbeat without a timeout of its own: more than the statement bound,
// so its statements get the bound and its bot wake the full hour.
constexpr std::string_view kDefaultHeartbeatTimeout = "1h";

struct PreparedRun {
  std::string run;
  std::string run_as;
  std::string timeout;
  std::optional<std::string> condition_sql;
  std::optional<std::string> action_sql;
  std::optional<std::string> bot;
  std::string instruction;
};

PreparedRun read_prepared(const json::Value& answer) {
  PreparedRun p;
  p.run = json_trimmed_text(answer, "run").value_or("");
  p.run_as = json_trimmed_text(answer, "run_as").value_or("");
  p.timeout = json_trimmed_text(answer, "timeout").value_or(std::string(kDefaultHeartbeatTimeout));
  p.condition_sql = json_trimmed_text(answer, "condition_sql");
  p.action_sql = json_trimmed_text(answer, "action_sql");
  p.bot = json_trimmed_text(answer, "bot");
  p.instruction = json_trimmed_text(answer, "instruction").value_or("");
  return p;
}

bool is_ready(const json::Value& answer) {
  if (!answer.is_object()) return false;
  const json::Value* state = answer.find("state");
  return state != nullptr && state->is_string() && state->as_string() == "ready";
}

// What a condition is decided by and an action yields: its last statement's
// value, so a text that first binds a LET is judged by what it finally
// returns or does.
json::Value last_value(std::vector<json::Value> values) {
  if (values.empty()) return json::Value();
  return std::move(values.back());
}

asio::awaitable<HeartbeatOutcome> bot_step(const PreparedRun& prepared, const std::optional<config::EnvConfig>& module,
                                           const StartBotWake* start_bot_wake) {
  if (!module) co_return bot_step_without_module_outcome();
  BotWakeRequest request{*module, prepared.run_as, *prepared.bot, prepared.instruction, prepared.timeout};
  // Tests bring a wake of their own; the service wakes the bot itself.
  const bool given = start_bot_wake != nullptr && static_cast<bool>(*start_bot_wake);
  auto wake = given ? (*start_bot_wake)(std::move(request)) : bot_wake(std::move(request));
  co_return co_await std::move(wake);
}

// Condition, action and bot step in the run-as session; the outcome to record.
asio::awaitable<HeartbeatOutcome> act(const db::DbClient& session, const PreparedRun& prepared,
                                      const std::optional<config::EnvConfig>& module,
                                      const StartBotWake* start_bot_wake) {
  std::optional<bool> condition;
  if (prepared.condition_sql) {
    auto values = co_await run_heartbeat_sql(session, *prepared.condition_sql, prepared.timeout);
    if (!values) co_return lib_error_outcome(values.error());
    condition = condition_holds(last_value(std::move(*values)));
    if (!*condition) co_return HeartbeatOutcome{.result = {}, .error = {}, .status = "skipped", .condition = false};
  }
  std::optional<std::string> action_result;
  if (prepared.action_sql) {
    auto values = co_await run_heartbeat_sql(session, *prepared.action_sql, prepared.timeout);
    if (!values) {
      auto failed = lib_error_outcome(values.error());
      failed.condition = condition;
      co_return failed;
    }
    action_result = recorded_text(json::write_compact(last_value(std::move(*values))));
  }
  if (!prepared.bot) {
    co_return HeartbeatOutcome{.result = action_result, .error = {}, .status = "ok", .condition = condition};
  }
  auto bot = co_await bot_step(prepared, module, start_bot_wake);
  HeartbeatOutcome merged{
      .result = {}, .error = std::move(bot.error), .status = std::move(bot.status), .condition = condition};
  if (merged.status == "ok") {
    merged.result = bot.result ? std::move(bot.result) : std::move(action_result);
  } else {
    merged.result = action_result ? std::move(action_result) : std::move(bot.result);
  }
  co_return merged;
}

asio::awaitable<std::expected<void, LibError>> finish(const db::DbClient& service, std::string_view task,
                                                      const PreparedRun& prepared, const HeartbeatOutcome& outcome) {
  db::QueryBindings query(service, finish_statement(outcome));
  query.bind("task", task)
      .bind("worker", heartbeat_worker_id())
      .bind("run", prepared.run)
      .bind("status", outcome.status);
  if (outcome.result) query.bind("result", *outcome.result);
  if (outcome.error) query.bind("error", *outcome.error);
  auto answer = co_await db::query_statement(std::move(query));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, LibError>();
}

asio::awaitable<std::expected<void, LibError>> run_steps(const db::DbClient& service, const std::string& task,
                                                         const std::optional<config::EnvConfig>& module,
                                                         const StartBotWake* start_bot_wake) {
  db::QueryBindings prepare(service, std::string(kPrepare));
  prepare.bind("task", task).bind("worker", heartbeat_worker_id());
  auto answer = co_await db::query_statement(std::move(prepare));
  if (!answer) {
    auto released = co_await release_heartbeat_claim(service, task);
    (void)released;
    co_return std::unexpected(std::move(answer.error()));
  }
  if (!is_ready(*answer)) co_return std::expected<void, LibError>();
  const auto prepared = read_prepared(*answer);

  HeartbeatOutcome outcome;
  {
    auto session = co_await open_run_as_session(service, prepared.run_as);
    if (!session) {
      outcome = truncated_error_outcome(to_text(session.error()));
    } else {
      outcome = co_await act(*session, prepared, module, start_bot_wake);
    }
    // The run-as session ends here; its grant was revoked when it opened.
  }
  co_return co_await finish(service, task, prepared, outcome);
}

}  // namespace

bool condition_holds(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return false;
    case json::Kind::kBool:
      return value.as_bool();
    case json::Kind::kNumber: {
      const auto number = value.as_double();
      return number && *number != 0.0;
    }
    case json::Kind::kString:
      return !value.as_string().empty();
    case json::Kind::kArray:
      return !value.items().empty();
    case json::Kind::kObject:
      return true;
  }
  return false;
}

std::string finish_statement(const HeartbeatOutcome& outcome) {
  std::string text = "RETURN fn::heartbeat_finish($task, $worker, fn::record_from_text($run), $status, ";
  text += outcome.result ? "$result" : "NONE";
  text += ", ";
  text += outcome.error ? "$error" : "NONE";
  text += ", ";
  text += outcome.condition ? (*outcome.condition ? "true" : "false") : "NONE";
  text += ");";
  return text;
}

asio::awaitable<std::expected<std::vector<json::Value>, LibError>> run_heartbeat_sql(const db::DbClient& client,
                                                                                     std::string_view sql,
                                                                                     std::string_view timeout) {
  auto bounded = bound_heartbeat_statements(sql, timeout);
  if (bounded.empty()) co_return std::vector<json::Value>{};
  db::QueryBindings query(client, std::move(bounded));
  co_return co_await db::query_statements(std::move(query));
}

asio::awaitable<std::expected<json::Value, LibError>> release_heartbeat_claim(const db::DbClient& service,
                                                                              std::string_view task) {
  db::QueryBindings release(service, std::string(kRelease));
  release.bind("task", task).bind("worker", heartbeat_worker_id());
  co_return co_await db::query_statement(std::move(release));
}

asio::awaitable<std::expected<db::DbClient, HeartbeatRunRefusal>> open_run_as_session(const db::DbClient& service,
                                                                                      std::string_view run_as) {
  namespace s = module::substrate;
  auto user = co_await registry::lookup_local_user(service, run_as);
  if (!user) {
    const bool inactive = user.error().is<s::MissingUserProjection>() || user.error().is<s::InactivePrincipal>();
    co_return std::unexpected(inactive ? HeartbeatRunRefusal::kRunAsNotEnabled
                                       : HeartbeatRunRefusal::kRunAsGrantFailed);
  }
  auto grant = co_await session::grant_module_session(service, run_as);
  if (!grant) co_return std::unexpected(HeartbeatRunRefusal::kRunAsGrantFailed);
  auto signed_in = co_await db::refresh_signin(service, session::kModuleSessionAccess, grant->key);
  if (!signed_in) {
    auto revoked = co_await session::revoke_session_grant(service, grant->id);
    (void)revoked;
    co_return std::unexpected(HeartbeatRunRefusal::kRunAsGrantFailed);
  }
  std::string to_revoke = grant->id;
  if (signed_in->second) {
    auto named = session::parse_refresh_grant_id(session::kModuleSessionAccess, *signed_in->second);
    if (!named) {
      auto revoked = co_await session::revoke_session_grant(service, grant->id);
      (void)revoked;
      co_return std::unexpected(HeartbeatRunRefusal::kRunAsGrantFailed);
    }
    to_revoke = std::move(*named);
  }
  auto revoked = co_await session::revoke_session_grant(service, to_revoke);
  if (!revoked) co_return std::unexpected(HeartbeatRunRefusal::kRunAsGrantFailed);
  co_return std::move(signed_in->first);
}

asio::awaitable<void> run_claimed_heartbeat(db::DbClient service, std::string task,
                                            std::optional<config::EnvConfig> module,
                                            const StartBotWake* start_bot_wake) {
  auto done = co_await run_steps(service, task, module, start_bot_wake);
  if (done) co_return;
  log::warn(log::kHeartbeatTarget, "heartbeat execution failed", {{"error", done.error().text()}, {"task", task}});
  auto released = co_await release_heartbeat_claim(service, task);
  (void)released;
}

}  // namespace kavro::heartbeat
