/*
 * Answers a failure of the bot functions by looking for known texts inside it, in the one ordered
 * table kBotTexts. The public functions share that lookup and differ in the BotAnswer kinds they
 * let it consider, so one failure can be answered differently by a turn, a stop or a plain error
 * display. bot_refusal_of is the narrow reader that may find nothing; turn_refusal_of and
 * stop_refusal_of build on it and end in a refusal whatever the failure says. known_bot_error_text
 * gives a bare text instead of a refusal. The table is constant, so the calls share no changing
 * state and may come in any order.
 */
#include "web_api/bot_refusals.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "bot_rows/rows.hpp"

namespace kavro::web_api {
namespace {

// How a text the bot functions throw is answered.
enum class BotAnswer : std::uint8_t {
  kRefusal,          // with its code and words
  kRefusalShownToo,  // so, and shown as written where no code is given
  kStopRefusal,      // with its code and words, for a stop alone
  kShownAsWritten,   // its own words, with "bad_path"
};

struct BotText {
  // Sought as a substring, so other text may stand before or after it in the failure. It must
  // match the thrown text letter for letter: when the wording of a function changes, its row here
  // has to change with it, or the failure falls through to the general answer.
  std::string_view carried;  // the function's text, as the failure carries it
  BotAnswer answer;
  std::string_view code;   // a refusal's own code
  std::string_view words;  // a refusal's words; empty: the engine's own words (bot_rows::reply_error_text)
};

// Sought in this order: the first text the failure carries decides.
constexpr std::array kBotTexts{
    BotText{"no reply in progress", BotAnswer::kStopRefusal, kReplyEnded,
            "There is no reply to stop: it has already ended."},
    BotText{"a bot by that name already exists", BotAnswer::kRefusal, kBotNameTaken,
            "A bot by that name already exists: choose another name."},
    BotText{"no archived bot by that name", BotAnswer::kRefusal, kBotNotArchived,
            "There is no archived bot of that name: it may have been restored or renamed."},
    BotText{"no bot by that name", BotAnswer::kRefusalShownToo, kBotNotFound,
            "There is no bot of that name here: it may have been renamed or archived."},
    BotText{"bot not found", BotAnswer::kRefusal, kBotNotFound,
            "There is no bot of that name here: it may have been renamed or archived."},
    BotText{"bot is archived", BotAnswer::kRefusalShownToo, kBotArchived, "This bot is archived: restore it first."},
    BotText{"you can chat with bots here, but you are not authorized to create one or change its instructions",
            BotAnswer::kRefusalShownToo, kNotPermitted,
            "You can chat with bots here, but an administrator creates them and writes their instructions."},
    BotText{"you can chat with this bot, but you are not authorized to change its name or instructions",
            BotAnswer::kRefusalShownToo, kNotPermitted,
            "You can chat with this bot, but only its creator or an administrator changes its name or "
            "instructions."},
    BotText{"only the creator or an admin may archive this bot", BotAnswer::kRefusalShownToo, kNotPermitted,
            "Only this bot's creator or an administrator may archive it."},
    BotText{"only the creator or an admin may restore this bot", BotAnswer::kRefusal, kNotPermitted,
            "Only this bot's creator or an administrator may restore it."},
    BotText{"a reply is already in progress", BotAnswer::kRefusal, kReplyInProgress,
            "The bot is still writing a reply in this conversation: wait for it to end, or stop it, then ask "
            "again."},
    BotText{"Today's token limit for your account is reached", BotAnswer::kRefusal, kTokenLimit, ""},
    BotText{"delivery key was sent before with other words", BotAnswer::kRefusal, kDeliveryKeyUsed,
            "This delivery key was sent before with other words: send the new words with a new key."},
    BotText{"reply is not waiting for approval", BotAnswer::kRefusal, kNotWaitingCode,
            "This call no longer waits for approval: the reply has moved on or ended."},
    BotText{"reply was stopped", BotAnswer::kRefusal, kReplyEnded,
            "The reply was stopped, so its call no longer waits for approval."},
    BotText{"reply is not open", BotAnswer::kRefusalShownToo, kReplyEnded, "The reply has already ended."},
    // The conversation functions' refusals, said for the person already.
    BotText{"You cannot speak as that participant.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Choose the conversation participants.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Choose a shorter conversation name.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Choose a conversation name.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Participant is unavailable.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"A direct message has exactly two participants.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Choose a direct message or channel.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"This conversation is not available to your account.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Choose which of your participants is speaking.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"Message is unavailable.", BotAnswer::kShownAsWritten, {}, {}},
    BotText{"A direct message needs another participant.", BotAnswer::kShownAsWritten, {}, {}},
};

// The first text of the table that `failure` carries among those `wanted`
// takes.
template <class Wanted>
const BotText* first_bot_text(std::string_view failure, Wanted wanted) {
  // The order of the rows decides, not the place in the failure: one that carries "bot is
  // archived" first and "no bot by that name" later is answered with bot_not_found, whose row
  // comes earlier.
  for (const auto& known : kBotTexts) {
    // A row of an unwanted kind is passed over and does not end the search. Thus "no reply in
    // progress" gives bot_refusal_of nothing, while stop_refusal_of finds its row and answers
    // reply_ended.
    if (wanted(known.answer) && failure.find(known.carried) != std::string_view::npos) return &known;
  }
  return nullptr;
}

// Expects a row that has a code, so callers filter out the kShownAsWritten rows, whose code and
// words are both empty. For a row with empty words, as the token limit's, the engine is given the
// whole failure and not just the text that matched.
http_door::WebRefusal bot_refusal_from(const BotText& known, std::string_view failure) {
  const std::string words = known.words.empty() ? bot_rows::reply_error_text(failure) : std::string(known.words);
  return http_door::WebRefusal{words, std::string(known.code), 400};
}

// The kinds that are a refusal for any caller. kStopRefusal is left out so that a stop has to ask
// for it by name, and kShownAsWritten because its rows have no code to send.
bool answers_as_refusal(BotAnswer a) { return a == BotAnswer::kRefusal || a == BotAnswer::kRefusalShownToo; }

}  // namespace

// A text that is only shown as written, such as "Choose a conversation name.", counts as not found
// here and is worded by the engine.
http_door::WebRefusal turn_refusal_of(std::string_view failure) {
  return bot_refusal_of(failure).value_or(
      http_door::WebRefusal{bot_rows::reply_error_text(failure), std::string(http_door::kBadPath), 400});
}

http_door::WebRefusal stop_refusal_of(std::string_view failure) {
  const auto* known =
      first_bot_text(failure, [](BotAnswer a) { return answers_as_refusal(a) || a == BotAnswer::kStopRefusal; });
  // The lookup above already took in the rows bot_refusal_of reads, so from here turn_refusal_of
  // can only end in the engine's words with "bad_path".
  if (known == nullptr) return turn_refusal_of(failure);
  return bot_refusal_from(*known, failure);
}

std::optional<http_door::WebRefusal> bot_refusal_of(std::string_view failure) {
  const auto* known = first_bot_text(failure, answers_as_refusal);
  if (known == nullptr) return std::nullopt;
  return bot_refusal_from(*known, failure);
}

// Returns the row's text and drops whatever surrounded it in the error. A kRefusal text is not
// shown here: "bot not found" gives kRequestRefused, while "no bot by that name" comes back as it
// is.
std::string known_bot_error_text(std::string_view error) {
  const auto* known = first_bot_text(
      error, [](BotAnswer a) { return a == BotAnswer::kRefusalShownToo || a == BotAnswer::kShownAsWritten; });
  return std::string(known != nullptr ? known->carried : kRequestRefused);
}

}  // namespace kavro::web_api
