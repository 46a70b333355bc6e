// Use-rule names, the caller's id from its record, the rule's arguments and
// the answers that allow a use.

#include "bot_mcp/use_rule.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::bot_mcp {
namespace {

// Whatever is not a valid rule name falls back as a whole to mcp_use_admins; no part of the bad
// text is kept. After the prefix a name needs a lower-case ASCII letter, then lower-case letters,
// digits or underscores.
TEST(McpUseRule, RuleNames) {
  struct Case {
    std::string connection;  // JSON
    std::string want;
  };
  // The longest name accepted: 8 characters of prefix and 49 more make 57. The case that adds one
  // more a, 58 in all, falls back to the default.
  const std::string max = "mcp_use_" + std::string(49, 'a');
  const std::vector<Case> cases{
      {R"({})", "mcp_use_admins"},
      {R"({"use_rule":null})", "mcp_use_admins"},
      {R"({"use_rule":7})", "mcp_use_admins"},
      {R"({"use_rule":"mcp_use_Admins"})", "mcp_use_admins"},
      {R"({"use_rule":"mcp_use_"})", "mcp_use_admins"},
      {R"({"use_rule":"mcp_use_1x"})", "mcp_use_admins"},
      {R"({"use_rule":"mcp_use_tëam"})", "mcp_use_admins"},
      {R"({"use_rule":"mcp_use_x; DELETE bot"})", "mcp_use_admins"},
      {R"({"use_rule":"ask"})", "mcp_use_admins"},
      {R"({"use_rule":")" + max + "a\"}", "mcp_use_admins"},
      {R"({"use_rule":")" + max + "\"}", max},
      {R"({"use_rule":"mcp_use_team_2"})", "mcp_use_team_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    auto connection = json::read(c.connection);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection_use_rule_name(*connection), c.want);
  }
}

// The prefix is matched with its case, then spaces and one pair of backticks or of the brackets
// U+27E8 and U+27E9 are taken off. An id that is empty after that gives nothing, and so does one
// with a control character, including U+0085, which takes two bytes in UTF-8.
TEST(McpUseRule, UserIdFromRecord) {
  struct Case {
    std::string record;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"user:abc", "abc"},
      {"user: `abc` ", "abc"},
      {"user:", std::nullopt},
      {"user:   ", std::nullopt},
      {"User:abc", std::nullopt},
      {"team:abc", std::nullopt},
      {"user:a\x01", std::nullopt},
      {"user:a\u0085b", std::nullopt},
      {"user:``", std::nullopt},
      {"user:\u27E8"
       "0abc\u27E9",
       "0abc"},
      {"user:`a-b`", "a-b"},
      {"user:0abc", "0abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(user_id_from_record(c.record), c.want);
  }
}

TEST(McpUseRule, ArgumentsAndAnswers) {
  // The caller kind is not passed in but follows from the bot's name: an empty name gives a null
  // bot and "agent", any other name gives "bot".
  EXPECT_EQ(json::write_compact(use_rule_args({"ann", "", "docs", false})),
            R"({"user":"ann","bot":null,"caller_kind":"agent","connection":"docs","heartbeat":false})");
  EXPECT_EQ(json::write_compact(use_rule_args({"ann", "Scout", "docs", true})),
            R"({"user":"ann","bot":"Scout","caller_kind":"bot","connection":"docs","heartbeat":true})");
  struct Case {
    std::string answer;
    bool allows;
  };
  // An answer allows the use when it is the JSON value true or a list whose first element is true.
  // Later elements do not count, so [false,true] refuses, and neither the text "true" nor the
  // number 1 is taken for true.
  for (const auto& c : std::vector<Case>{{"true", true},
                                         {"[true,false]", true},
                                         {"false", false},
                                         {"[false,true]", false},
                                         {"\"true\"", false},
                                         {"[]", false},
                                         {"null", false},
                                         {"1", false}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(use_rule_answer_allows(*json::read(c.answer)), c.allows);
  }
}

}  // namespace
}  // namespace kavro::bot_mcp
