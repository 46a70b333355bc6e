#pragma once
// The conversation a reply starts from: the stored rows of the channel turned
// into the model's first messages, and those messages as the text messages
// of a model request.

#include <string>
#include <vector>

#include "json/value.hpp"

namespace kavro::bot_turn {

// One text message of the model's conversation: "user" or "assistant".
struct ModelMessage {
  std::string role;
  std::string content;

  friend bool operator==(const ModelMessage&, const ModelMessage&) = default;
};

// The history rows (newest first, each {"role", "body"}) as model messages,
// oldest first. Tool rows ("tool", "tool_result") and blank bodies are left
// out, as is the ellipsis of a reply not yet written; the bot's rows
// ("bot") speak as the assistant and every other row as the user; rows of
// one role in a row join with line feeds; and the conversation never opens
// with the assistant. Never fails: a row of another shape counts as a
// person's row with an empty body.
[[nodiscard]] std::vector<ModelMessage> model_messages_from_history(const std::vector<json::Value>& history);

// {"role", "content"} in that order.
[[nodiscard]] json::Value text_message_json(const ModelMessage& message);

}  // namespace kavro::bot_turn
