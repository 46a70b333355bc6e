/*
 * Reads the two character counts of the Bots section, either from a settings object at hand or by
 * fetching the section first.
 */
#include "limit_settings/bot_settings.hpp"

#include <algorithm>

#include "limit_settings/session_settings.hpp"

namespace kavro::limit_settings {
namespace {

constexpr std::uint64_t kFewest = 1000;
constexpr std::uint64_t kMost = 500000;

// Starts from the maximum, so an absent or non-numeric member ends at 500000. A negative number
// must become 0 first, or it would keep that maximum: -5 gives 0 and then 1000, while 900000 is
// cut to 500000.
std::uint64_t chars_member(const json::Value& settings, std::string_view name) {
  const auto* value = settings.find(name);
  std::uint64_t chars = kMost;
  if (value && value->is_number()) {
    if (auto unsigned_value = value->as_u64()) {
      chars = *unsigned_value;
    } else if (auto signed_value = value->as_i64(); signed_value && *signed_value < 0) {
      chars = 0;
    }
  }
  return std::clamp(chars, kFewest, kMost);
}

}  // namespace

BotSettings bot_settings_from(const json::Value& settings) {
  return BotSettings{chars_member(settings, "system_prompt_chars"), chars_member(settings, "repo_context_chars")};
}

boost::asio::awaitable<std::expected<BotSettings, std::string>> load_bot_settings(
    const request::RequestSession& session) {
  auto settings = co_await read_settings_section(session, kBotsSection);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return bot_settings_from(*settings);
}

}  // namespace kavro::limit_settings
