// An assignment's tool allowlist and the keys a save sends.

#include "bot_mcp/connections.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::bot_mcp {
namespace {

// These tests check how a stored tool list turns into a yes or no for one tool name, and which
// keys a save's argument object ends up with. The save tests compare whole compact JSON texts, so
// the order of the keys is pinned along with their presence. The put functions edit the object
// they are handed, while save_function_args returns one made from deserialized arguments.
TEST(McpConnections, ToolAllowlist) {
  struct Case {
    std::optional<std::string> tools;  // JSON; none: the key is absent
    bool search, Search;
  };
  // An absent key and a JSON null both leave the tools open, while an empty array closes them. A
  // value of another shape closes them too: the bare string "search" and the object
  // {"search":true} do not admit even "search".
  const std::vector<Case> cases{
      {std::nullopt, true, true}, {"null", true, true},          {R"(["search"])", true, false},
      {"[]", false, false},       {R"("search")", false, false}, {R"({"search":true})", false, false},
      {"true", false, false},     {R"([1,"x"])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tools.value_or("<absent>"));
    std::optional<json::Value> tools;
    if (c.tools) tools = *json::read(*c.tools);
    // A null pointer stands for the absent key, which is distinct from a present value that is
    // JSON null. The pointer refers into tools, so tools must outlive both calls below.
    const json::Value* given = tools ? &*tools : nullptr;
    EXPECT_EQ(assignment_allows_tool(given, "search"), c.search);
    // Names are matched by exact case: ["search"] admits "search" but not "Search".
    EXPECT_EQ(assignment_allows_tool(given, "Search"), c.Search);
  }
}

TEST(McpConnections, SaveArgumentsCarryOnlyWhatWasGiven) {
  auto args = json::Value::object({{"name", json::Value::string("docs"), {}}});
  put_connection_core_fields(args, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  put_connection_oauth_fields(args, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(json::write_compact(args), R"({"name":"docs"})");

  // An empty list, false and "" count as given and must be written. If the empty list were
  // dropped, the key would be absent, which the allowlist reads as open to all tools instead of
  // none.
  put_connection_core_fields(args, "Scout", std::vector<std::string>{}, false, "mcp_use_team");
  put_connection_oauth_fields(args, true, "", std::vector<std::string>{"read", "write"});
  EXPECT_EQ(json::write_compact(args),
            R"({"name":"docs","bot":"Scout","tools":[],"enabled":false,"use_rule":"mcp_use_team",)"
            R"("allow_private":true,"client_id":"","scopes":["read","write"]})");
  // Given again, a key is replaced, not repeated.
  put_connection_core_fields(args, std::nullopt, std::vector<std::string>{"search"}, std::nullopt, std::nullopt);
  EXPECT_EQ(json::write_compact(*args.find("tools")), R"(["search"])");
}

TEST(McpConnections, SaveFunctionArguments) {
  // The module is accepted as input but is not passed on, and a null url counts as not given, so
  // only the name is left.
  auto only_name =
      tool_kit::deserialize_bot_mcp_save_args(nlohmann::json{{"module", "root"}, {"name", "docs"}, {"url", nullptr}});
  ASSERT_TRUE(only_name) << only_name.error();
  EXPECT_EQ(json::write_compact(save_function_args(*only_name)), R"({"name":"docs"})");
  auto full = tool_kit::deserialize_bot_mcp_save_args(nlohmann::json{{"module", "root"},
                                                                     {"name", "docs"},
                                                                     {"url", "https://d.example/mcp"},
                                                                     {"auth", "oauth"},
                                                                     {"setup_url", ""},
                                                                     {"bearer", "tok"},
                                                                     {"tools", nlohmann::json::array()},
                                                                     {"client_id", ""},
                                                                     {"client_secret", "kept apart"},
                                                                     {"scopes", {"read"}}});
  ASSERT_TRUE(full) << full.error();
  // The client secret must not appear among these arguments. The empty setup_url and client_id
  // stay, and auth comes before url although the input named url first.
  EXPECT_EQ(json::write_compact(save_function_args(*full)),
            R"({"name":"docs","auth":"oauth","url":"https://d.example/mcp","setup_url":"","bearer":"tok",)"
            R"("tools":[],"client_id":"","scopes":["read"]})");
}

}  // namespace
}  // namespace kavro::bot_mcp
