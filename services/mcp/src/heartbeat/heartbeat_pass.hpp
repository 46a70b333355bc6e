#pragma once
// One heartbeat pass over every module the service serves: per module, the
// run history sweep, the claim and run of due heartbeats, the next due time,
// and the operational expiry of refresh rows. Returns when work is due again
// and which module databases the scheduler is to watch.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "heartbeat/heartbeat_outcome.hpp"
#include "json/value.hpp"

namespace kavro::heartbeat {

// Heartbeats claimed per module and pass.
inline constexpr std::int64_t kClaimLimit = 32;
// Modules whose parts of a pass run at the same time.
inline constexpr std::size_t kModulesAtOnce = 4;

// The expiry script, sent as it is; it needs a system session.
extern const std::string_view kOperationalExpiryScript;

struct HeartbeatPassOutcome {
  std::optional<std::int64_t> next_due_unix;
  std::vector<config::EnvConfig> module_connections;
};

// The module connections of every enabled module under the root, in the
// registry's order (the root first). Fails when the stage is not a valid
// address, the root registry cannot be read or the root's chain is broken.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<config::EnvConfig>, error::LibError>>
list_heartbeat_modules(const config::EnvConfig& config);

// Fails only when the module list cannot be read; what goes wrong inside a
// module is logged and the module passed over. Up to kModulesAtOnce modules
// are worked on at once. `start_bot_wake` may be null.
[[nodiscard]] boost::asio::awaitable<std::expected<HeartbeatPassOutcome, error::LibError>> run_heartbeat_pass(
    const config::EnvConfig& config, const StartBotWake* start_bot_wake);

// One module's part on its service connection: its due time, or none.
// Fails when the claim or the next task time cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::int64_t>, error::LibError>> run_module_heartbeats(
    const db::DbClient& service, const config::EnvConfig& module, const StartBotWake* start_bot_wake);

// The expiry script with $now bound: its deadline object. LibError::Db
// "operational expiry returned no deadline object" for another last value.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> run_operational_expiry(
    const db::DbClient& service, std::int64_t now);

// The smallest of history, rotation and revocation that is a 64-bit integer.
[[nodiscard]] std::optional<std::int64_t> expiry_deadline(const json::Value& deadlines);

}  // namespace kavro::heartbeat
