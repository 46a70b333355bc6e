/*
 * Turns stored channel rows into alternating user and assistant messages, then renders each one as
 * the JSON object a model request carries, keeping no state between calls.
 */
#include "bot_turn/model_messages.hpp"

#include <utility>

#include "bot_rows/turn_records.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {

std::vector<ModelMessage> model_messages_from_history(const std::vector<json::Value>& history) {
  std::vector<ModelMessage> out;
  // The channel hands its rows newest first; the model reads oldest first.
  for (auto row = history.rbegin(); row != history.rend(); ++row) {
    const std::string role = row->is_object() ? bot_rows::json_text_member(*row, "role").value_or("user") : "user";
    if (role == "tool" || role == "tool_result") continue;
    const std::string body_text = row->is_object() ? bot_rows::json_text_member(*row, "body").value_or("") : "";
    const std::string_view body = text::trim_unicode(body_text);
    if (body.empty() || body == bot_rows::kEllipsis) continue;
    std::string message_role = role == "bot" ? "assistant" : "user";
    // Oldest first, bot "a", user "b", user "c" become assistant "a" and user "b\nc"; without the
    // join two user messages would stand in a row.
    if (!out.empty() && out.back().role == message_role) {
      out.back().content += '\n';
      out.back().content += body;
    } else {
      out.push_back(ModelMessage{std::move(message_role), std::string(body)});
    }
  }
  // A history of bot rows alone ends up empty here, which build_reply_context turns into
  // kNoUserMessage.
  std::size_t leading = 0;
  while (leading < out.size() && out[leading].role == "assistant") ++leading;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(leading));
  return out;
}

json::Value text_message_json(const ModelMessage& message) {
  return json::Value::object({json::Member{"role", json::Value::string(message.role)},
                              json::Member{"content", json::Value::string(message.content)}});
}

}  // namespace kavro::bot_turn
