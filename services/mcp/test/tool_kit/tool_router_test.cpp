// A tool's outcome as the tools/call result a client reads (one text content,
// the error flag set only for a failure), the tools a session keeps, and the
// handlers that name a built-in tool.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/builtin_dispatch.hpp"
#include "text/utf8.hpp"
#include "tool_kit/tool_result_cap.hpp"
#include "tool_table/tool_router.hpp"

namespace kavro::tool_table {
namespace {

// The comparison is on the dumped string, so key order and spacing count as well as the values.
TEST(ToolRouter, OutcomesBecomeOneTextContent) {
  EXPECT_EQ(text_call_result(std::string("done")).dump(),
            R"({"content":[{"text":"done","type":"text"}],"isError":false})");
  EXPECT_EQ(text_call_result(std::unexpected(std::string("links: broken"))).dump(),
            R"({"content":[{"text":"links: broken","type":"text"}],"isError":true})");
}

// Every outcome a client reads is bound by the tool-result cap, counted in
// characters; a cut one ends with the note that says so.
TEST(ToolRouter, OutcomesPastTheCapAreCutAndSaySo) {
  const std::string note(tool_kit::kToolResultCutNote);
  struct Case {
    std::string name;
    audit::ToolResult result;
    bool cut;
  };
  // One character in two bytes. Repeated up to the cap it gives twice as many bytes as characters,
  // so a cap that counted bytes would wrongly cut the third case.
  const std::string e_acute = "\xC3\xA9";
  std::string accented;
  for (std::size_t i = 0; i < tool_kit::kToolResultCharCap; ++i) accented += e_acute;
  // The cases sit in pairs on either side of the limit, in one-byte and then two-byte characters.
  // The last one goes through the error branch with 200 << 20 = 209,715,200 bytes, so a failure's
  // text is bound by the cap like a success.
  const Case cases[] = {
      {"exactly the cap", std::string(tool_kit::kToolResultCharCap, 'a'), false},
      {"one past the cap", std::string(tool_kit::kToolResultCharCap + 1, 'a'), true},
      {"two-byte characters at the cap", accented, false},
      {"two-byte characters past it", accented + e_acute, true},
      {"a failure of 200 MB", std::unexpected(std::string(200U << 20, 'x')), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = text_call_result(c.result)["content"][0]["text"].get<std::string>();
    // The count takes in the note, so a cut has to leave room for it inside the cap.
    EXPECT_LE(text::code_point_count(text), tool_kit::kToolResultCharCap);
    EXPECT_EQ(text.ends_with(note), c.cut);
    const std::string& whole = c.result ? *c.result : c.result.error().text;
    // Two bytes stand between the kept text and the note. Taking them off with the note leaves the
    // part that must be a prefix of the original, while an uncut text must equal it whole.
    const auto kept = c.cut ? text.substr(0, text.size() - note.size() - 2) : text;
    EXPECT_EQ(c.cut ? whole.substr(0, kept.size()) : whole, kept);
  }
}

}  // namespace
}  // namespace kavro::tool_table

namespace kavro::tool_table {
namespace {

TEST(ToolRouter, ASessionKeepsOnlyTheSessionTools) {
  auto router = tool_router(RouteCaller{});
  // This proves the tool is there before the trim, so its absence below is the work of
  // keep_session_tools, which changes the router in place.
  ASSERT_NE(router.find("ai_integration"), nullptr);
  keep_session_tools(router);
  std::vector<std::string> names;
  for (const auto& record : router.list()) names.emplace_back(record.name);
  // Vector equality fixes the order and the number of the names, so an extra tool left in the list
  // fails here too.
  EXPECT_EQ(names, (std::vector<std::string>{"find_tools", "query", "use_tool"}));
  for (const auto* other : {"read_file_section", "create_file", "current_user", "bot_ask", "ai_integration"}) {
    EXPECT_EQ(router.find(other), nullptr) << other;
  }
}

TEST(BuiltinDispatch, HandlersThatNameABuiltinTool) {
  struct Case {
    std::string_view handler;
    std::optional<std::string_view> want;
  };
  // A name comes back when the prefix is there and the whole rest matches a known tool with the
  // same case. The session tools give nullopt although their handlers carry the prefix.
  for (const auto& c : std::vector<Case>{{"builtin_edit_file", "edit_file"},
                                         {"builtin_current_user", "current_user"},
                                         {"builtin_web_app_packages", "web_app_packages"},
                                         {"builtin_build_web_app", "build_web_app"},
                                         {"builtin_query", std::nullopt},
                                         {"builtin_use_tool", std::nullopt},
                                         {"builtin_find_tools", std::nullopt},
                                         {"builtin_", std::nullopt},
                                         {"builtin_Edit_file", std::nullopt},
                                         {"edit_file", std::nullopt},
                                         {"builtin_edit_file_x", std::nullopt}}) {
    SCOPED_TRACE(c.handler);
    EXPECT_EQ(dispatch::builtin_tool_name(c.handler), c.want);
  }
  // use_tool reaches the tools with an in-process route, never the session tools.
  EXPECT_TRUE(dispatch::reachable_builtin("read_file_section"));
  EXPECT_TRUE(dispatch::reachable_builtin("delete_directory"));
  EXPECT_FALSE(dispatch::reachable_builtin("query"));
  EXPECT_FALSE(dispatch::reachable_builtin("use_tool"));
  EXPECT_FALSE(dispatch::reachable_builtin("find_tools"));
  // build_web_app has a handler name above and still cannot be reached here: naming a tool and
  // reaching it are separate answers.
  EXPECT_FALSE(dispatch::reachable_builtin("build_web_app"));
}

}  // namespace
}  // namespace kavro::tool_table
