#pragma once
// What one heartbeat run ends with, what its bot step asks of the bot wake,
// and the shape of the bot wake starter the scheduler hands to every pass.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"

namespace kavro::heartbeat {

struct HeartbeatOutcome {
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string status;
  std::optional<bool> condition;
};

struct BotWakeRequest {
  config::EnvConfig module;
  std::string run_as;
  std::string bot;
  std::string instruction;
  std::string timeout;  // as prepared, not normalised
};

// Starts one bot wake; each call is an independent operation. Only the
// outcome's result, error and status are read, and only "ok" is success.
using StartBotWake = std::function<boost::asio::awaitable<HeartbeatOutcome>(BotWakeRequest)>;

}  // namespace kavro::heartbeat
