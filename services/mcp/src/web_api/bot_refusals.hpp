#pragma once
// The refusals of the bot functions as the bots and web APIs answer them:
// the one table of the texts those functions throw that the service reads
// for, each answered as a refusal a person can act on (a code of its own
// that names it and words that say what to do, where the function's own
// text is written for programs: "a bot by that name already exists") or
// shown as written where its words are fit for the person already.

#include <optional>
#include <string>
#include <string_view>

#include "http_door/http_door.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kBotNameTaken = "bot_name_taken";
inline constexpr std::string_view kBotNotFound = "bot_not_found";
inline constexpr std::string_view kBotNotArchived = "bot_not_archived";
inline constexpr std::string_view kBotArchived = "bot_archived";
inline constexpr std::string_view kNotPermitted = "not_permitted";
inline constexpr std::string_view kReplyInProgress = "reply_in_progress";
inline constexpr std::string_view kTokenLimit = "token_limit";
// A delivery key sent again with other words: another message under a used key.
inline constexpr std::string_view kDeliveryKeyUsed = "delivery_key_used";
inline constexpr std::string_view kNotWaitingCode = "not_waiting";
inline constexpr std::string_view kReplyEnded = "reply_ended";
// A reply that failed before it could start: its words name what to set up.
inline constexpr std::string_view kReplyNotStarted = "reply_not_started";
// What a failure carrying no text of the table is answered with: a
// database message never reaches the client raw.
inline constexpr std::string_view kRequestRefused = "The request was refused.";

// The refusal (status 400) for the first bot refusal text `failure`
// carries, in the table's order; nothing when it carries none.
[[nodiscard]] std::optional<http_door::WebRefusal> bot_refusal_of(std::string_view failure);
// The refusal of a bot turn function (fn::bot_ask, fn::message_send,
// fn::bot_stop): bot_refusal_of, else the engine's text
// (bot_rows::reply_error_text) with "bad_path".
[[nodiscard]] http_door::WebRefusal turn_refusal_of(std::string_view failure);
// A stop's refusal: a reply that is no longer in progress has ended; any
// other as turn_refusal_of. (An outcome read of a turn the caller may not
// see says nothing of it, so "no reply in progress" is named only here.)
[[nodiscard]] http_door::WebRefusal stop_refusal_of(std::string_view failure);
// The first text of the table shown as written that the error carries
// (case-sensitive, in the table's order), else kRequestRefused.
[[nodiscard]] std::string known_bot_error_text(std::string_view error);

}  // namespace kavro::web_api
