#pragma once
// A heartbeat that wakes a bot: the account the heartbeat runs as asks the
// bot the heartbeat's instruction, and the reply is driven to its end within
// the heartbeat's time, then recorded as the run's one outcome. A reply that
// parks for an approval is closed: nobody waits for a heartbeat's reply.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bot_rows/bearer.hpp"
#include "heartbeat/heartbeat_outcome.hpp"

namespace kavro::heartbeat {

inline constexpr std::string_view kRunAsNotEnabled = "heartbeat run_as account is not enabled";
inline constexpr std::string_view kHeartbeatLeftNoReply = "This heartbeat did not finish a reply.";
inline constexpr std::int64_t kMaxWakeSecs = 300;

// The reply's seconds under a heartbeat timeout text: 1 to 300, and 300 for
// a text that gives nothing usable.
[[nodiscard]] std::int64_t wake_deadline_cap(std::string_view timeout);

// One wake; every failure is an "error" outcome. The reply's deadline runs
// on `clock` (tests give a virtual one).
[[nodiscard]] boost::asio::awaitable<HeartbeatOutcome> bot_wake(
    BotWakeRequest request, bot_rows::TurnClock clock = bot_rows::system_turn_clock());

// The scheduler's bot wake starter: each call is a fresh wake.
[[nodiscard]] StartBotWake bot_wake_factory();

}  // namespace kavro::heartbeat
