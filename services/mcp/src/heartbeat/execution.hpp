#pragma once
// One claimed heartbeat from prepare to finish: a run row is prepared, the
// run signs in as its run_as account, its condition and action run in that
// session bounded by the heartbeat's timeout, an optional bot is woken, and
// the outcome is recorded (or, when anything fails, the claim released).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "heartbeat/heartbeat_outcome.hpp"
#include "heartbeat/run_helpers.hpp"
#include "json/value.hpp"

namespace kavro::heartbeat {

// Runs every step; never fails: a failure is logged ("heartbeat execution
// failed") and the claim released.
[[nodiscard]] boost::asio::awaitable<void> run_claimed_heartbeat(db::DbClient service, std::string task,
                                                                 std::optional<config::EnvConfig> module,
                                                                 const StartBotWake* start_bot_wake);

// The text bounded with bound_heartbeat_statements and run without bindings:
// the value of every statement, in order (none for a text without statements).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<json::Value>, error::LibError>> run_heartbeat_sql(
    const db::DbClient& client, std::string_view sql, std::string_view timeout);

// Whether a condition's value holds: true, a non-zero number, a non-empty
// string or array, any object.
[[nodiscard]] bool condition_holds(const json::Value& value);

// The finish statement for an outcome (which optional items are bound).
[[nodiscard]] std::string finish_statement(const HeartbeatOutcome& outcome);

// "RETURN fn::heartbeat_release($task, $worker);" on the service connection.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> release_heartbeat_claim(
    const db::DbClient& service, std::string_view task);

// A client signed in as `run_as` through a one-off module_session grant that
// is revoked before the client is handed back, so it cannot renew itself.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, HeartbeatRunRefusal>> open_run_as_session(
    const db::DbClient& service, std::string_view run_as);

}  // namespace kavro::heartbeat
