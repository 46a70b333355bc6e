// The conversation a reply starts from: the channel's rows, newest first,
// as the model's messages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_turn/model_messages.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"

namespace kavro::bot_turn {
namespace {

// The input is newest first and the result oldest first, so a joined message reads in the order it
// was written. In the first case the oldest row, a lone ellipsis, is dropped, then "there" and
// "Hi" become one user message, "there\nHi", ahead of the bot's "Hello".
TEST(ModelMessagesFromHistory, RowsBecomeAlternatingMessagesOldestFirst) {
  struct Case {
    std::string name;
    std::string rows;  // a JSON array, newest row first
    std::vector<ModelMessage> want;
  };
  // Dropping a row must not break the order of the rest: with the string element skipped, bodies
  // "a" and "b" still meet and join as "a\nb". A no-break space counts as blank, so that row
  // yields no message.
  const Case cases[] = {
      {"persons' rows join, the unwritten reply is left out",
       R"([{"role":"bot","body":"Hello"},{"role":"user","body":"Hi"},{"role":"user","body":"there"},)"
       R"({"role":"bot","body":"\u2026"}])",
       {{"user", "there\nHi"}, {"assistant", "Hello"}}},
      {"a conversation never opens with the bot",
       R"([{"role":"user","body":"Q"},{"role":"bot","body":"A"}])",
       {{"user", "Q"}}},
      {"only the bot's own row", R"([{"role":"bot","body":"Hello"}])", {}},
      {"tool traffic never reaches the model",
       R"([{"role":"tool_result","body":"42"},{"role":"tool","body":"count"},{"role":"user","body":"count"}])",
       {{"user", "count"}}},
      {"blank bodies and bodies trimmed",
       R"([{"role":"bot","body":"  A \n"},{"role":"user","body":" \u00a0 "},{"role":"user"},{"role":"user","body":" Q "}])",
       {{"user", "Q"}, {"assistant", "A"}}},
      {"rows without a text role are a person's",
       R"([{"role":7,"body":"b"},{"body":"a"},"not a row",{"role":"bot","body":"x"},{"role":"channel","body":"q"}])",
       {{"user", "q"}, {"assistant", "x"}, {"user", "a\nb"}}},
      {"no rows", "[]", {}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which case failed.
    SCOPED_TRACE(c.name);
    const auto rows = test::json_value(c.rows);
    EXPECT_EQ(model_messages_from_history(rows.items()), c.want);
  }
}

TEST(ModelMessagesFromHistory, TextMessageKeepsRoleThenContent) {
  // Comparing the written text, not parsed values, also pins the key order and the escaped quotes.
  EXPECT_EQ(json::write_compact(text_message_json({"user", "Hi \"you\""})),
            R"({"role":"user","content":"Hi \"you\""})");
}

}  // namespace
}  // namespace kavro::bot_turn
