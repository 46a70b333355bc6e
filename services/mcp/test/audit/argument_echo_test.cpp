// Failure texts that quote an argument lose the values of its secret
// members, however the reader quoted them; other values stay.

#include <gtest/gtest.h>

#include "audit/argument_echo.hpp"
#include "tool_kit/use_tool_name.hpp"

namespace kavro::audit {
namespace {

using njson = nlohmann::json;

TEST(ArgumentEcho, SecretValuesAreBlankedWhereverQuoted) {
  constexpr std::string_view kValue[] = {"value"};
  struct Case {
    std::string_view name;
    std::string text;
    njson arguments;
    bool value_is_secret;
    std::string want;
  };
  const Case cases[] = {
      {"reader string", "x: invalid arguments: invalid type: string \"hunter2\", expected u64",
       njson{{"password", "hunter2"}}, false,
       "x: invalid arguments: invalid type: string \"[redacted]\", expected u64"},
      {"reader escaping", R"(invalid type: string "a\"b\\c", expected u64)", njson{{"token", "a\"b\\c"}}, false,
       R"(invalid type: string "[redacted]", expected u64)"},
      {"json escaping", "got \"l1\\nl2\"", njson{{"secret", "l1\nl2"}}, false, "got \"[redacted]\""},
      {"backticked number", "invalid value: integer `1234`, expected a port", njson{{"api_key", 1234}}, false,
       "invalid value: integer `[redacted]`, expected a port"},
      {"nested secret member", "unknown variant `zz-top`", njson{{"auth", {{"client_secret", "zz-top"}}}}, false,
       "unknown variant `[redacted]`"},
      {"array inside a secret", "bad \"s1\"", njson{{"tokens", {"s1", "s2"}}}, false, "bad \"[redacted]\""},
      {"unquoted stays", "hunter2 is not quoted", njson{{"password", "hunter2"}}, false, "hunter2 is not quoted"},
      {"other members stay", "bad \"red\"", njson{{"colour", "red"}, {"password", "x"}}, false, "bad \"red\""},
      {"named secret member", "invalid type: string \"v4l\"", njson{{"value", "v4l"}}, true,
       "invalid type: string \"[redacted]\""},
      {"not named, not secret", "invalid type: string \"v4l\"", njson{{"value", "v4l"}}, false,
       "invalid type: string \"v4l\""},
      {"longest first", "\"abc\" and \"abcdef\"", njson{{"token", "abc"}, {"password", "abcdef"}}, false,
       "\"[redacted]\" and \"[redacted]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto also =
        c.value_is_secret ? std::span<const std::string_view>(kValue) : std::span<const std::string_view>();
    EXPECT_EQ(redact_echoed_arguments(c.text, c.arguments, also), c.want);
    EXPECT_EQ(holds_secret_values(c.arguments, also), c.name != "not named, not secret");
  }
}

TEST(UseToolName, TrimmedCountedInCharactersAndNeverTheCatalogue) {
  EXPECT_EQ(tool_kit::check_use_tool_name("\xC2\xA0 echo\t").value(), "echo");
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\xC3\xA9";
  EXPECT_TRUE(tool_kit::check_use_tool_name(two_hundred));
  EXPECT_EQ(tool_kit::check_use_tool_name(two_hundred + "e").error(), "use_tool: tool must be 1..=200 characters");
  EXPECT_EQ(tool_kit::check_use_tool_name("").error(), "use_tool: tool must be 1..=200 characters");
  EXPECT_EQ(tool_kit::check_use_tool_name(" find_tools ").error(),
            "use_tool: dispatcher_recursion: call find_tools directly, then invoke a discovered module tool");
  EXPECT_TRUE(tool_kit::check_use_tool_name("find_tools_x"));
}

}  // namespace
}  // namespace kavro::audit
