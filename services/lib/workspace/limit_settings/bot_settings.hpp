#pragma once
// Settings → Bots as the readers of bot context need them: the Instructions
// size and the File context size, both counts of characters.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "limit_settings/settings_value.hpp"
#include "request/request_session.hpp"

namespace kavro::limit_settings {

inline constexpr SettingsSection kBotsSection{"RETURN fn::bot_settings_get();", "Settings → Bots"};

struct BotSettings {
  std::uint64_t system_prompt_chars = 500000;
  std::uint64_t repo_context_chars = 500000;
};

// Each member: an unsigned integer as it is, a negative one as 0, anything
// else 500000; then kept between 1000 and 500000.
[[nodiscard]] BotSettings bot_settings_from(const json::Value& settings);

// The section's error text unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<BotSettings, std::string>> load_bot_settings(
    const request::RequestSession& session);

}  // namespace kavro::limit_settings
