#include "web_api/bot_refusals.hpp"

#include <array>
#include <string>

#include "bot_rows/rows.hpp"

namespace kavro::web_api {
namespace {

struct BotRefusal {
  std::string_view carried;  // the function's text, as the failure carries it
  std::string_view code;
  std::string_view words;  // empty: the engine's own words (bot_rows::reply_error_text)
};

// Sought in this order: the first text the failure carries decides.
constexpr std::array<BotRefusal, 14> kBotRefusals{{
    {"a bot by that name already exists", kBotNameTaken, "A bot by that name already exists: choose another name."},
    {"no archived bot by that name", kBotNotArchived,
     "There is no archived bot of that name: it may have been restored or renamed."},
    {"no bot by that name", kBotNotFound, "There is no bot of that name here: it may have been renamed or archived."},
    {"bot not found", kBotNotFound, "There is no bot of that name here: it may have been renamed or archived."},
    {"bot is archived", kBotArchived, "This bot is archived: restore it first."},
    {"you can chat with bots here, but you are not authorized to create one or change its instructions", kNotPermitted,
     "You can chat with bots here, but an administrator creates them and writes their instructions."},
    {"you can chat with this bot, but you are not authorized to change its name or instructions", kNotPermitted,
     "You can chat with this bot, but only its creator or an administrator changes its name or instructions."},
    {"only the creator or an admin may archive this bot", kNotPermitted,
     "Only this bot's creator or an administrator may archive it."},
    {"only the creator or an admin may restore this bot", kNotPermitted,
     "Only this bot's creator or an administrator may restore it."},
    {"a reply is already in progress", kReplyInProgress,
     "The bot is still writing a reply in this conversation: wait for it to end, or stop it, then ask again."},
    {"Today's token limit for your account is reached", kTokenLimit, ""},
    {"reply is not waiting for approval", kNotWaitingCode,
     "This call no longer waits for approval: the reply has moved on or ended."},
    {"reply was stopped", kReplyEnded, "The reply was stopped, so its call no longer waits for approval."},
    {"reply is not open", kReplyEnded, "The reply has already ended."},
}};

}  // namespace

http_door::WebRefusal turn_refusal_of(std::string_view failure) {
  return bot_refusal_of(failure).value_or(
      http_door::WebRefusal{bot_rows::reply_error_text(failure), std::string(http_door::kBadPath), 400});
}

http_door::WebRefusal stop_refusal_of(std::string_view failure) {
  if (failure.find("no reply in progress") != std::string_view::npos) {
    return http_door::WebRefusal{"There is no reply to stop: it has already ended.", std::string(kReplyEnded), 400};
  }
  return turn_refusal_of(failure);
}

std::optional<http_door::WebRefusal> bot_refusal_of(std::string_view failure) {
  for (const auto& refusal : kBotRefusals) {
    if (failure.find(refusal.carried) == std::string_view::npos) continue;
    const std::string words = refusal.words.empty() ? bot_rows::reply_error_text(failure) : std::string(refusal.words);
    return http_door::WebRefusal{words, std::string(refusal.code), 400};
  }
  return std::nullopt;
}

}  // namespace kavro::web_api
