// The instance key, the instructions text, and the initialize answer as the
// official SDK client sees it.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../lib/test/http_server/server_fixture.hpp"
#include "mcp/mcp_http_service.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"
#include "tool_kit/server_instructions.hpp"
#include "tool_table/tool_router.hpp"
#include "tool_table/tool_server.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

// Checks the instance key made from a label, the instructions that carry it, and how a tool server
// and its router list, call and drop tools under it. sdk_initialize starts an HTTP service and
// lets a Node client connect, so the initialize answer is judged from the client's side. The
// remaining tests call the code directly, with run driving the coroutines and echo_call standing
// behind each tool.
TEST(InstanceKey, DerivedFromTheLabelAlone) {
  struct Case {
    std::string label;
    std::string want;
  };
  const std::string letters70(70, 'a');
  // 64 characters of four bytes each, 256 bytes in all, with none that a key may hold.
  const std::string emoji64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // Outer blanks are trimmed, other characters outside the allowed set become hyphens, the result
  // is cut to 64, and hyphens at the ends are removed; if nothing is left the key is kavro. The
  // cut comes before the last removal: 63 b's, "!" and "cccc" leave a hyphen in place 64, which
  // then goes, giving 63 b's. Hyphens inside, as in x--y, are not merged.
  const Case cases[] = {
      {"root", "root"},
      {"  Acme Docs  ", "Acme-Docs"},
      {"team/alpha", "team-alpha"},
      {"a.b_c-d", "a.b_c-d"},
      {"---", "kavro"},
      {"", "kavro"},
      {" \t\xE2\x80\x83", "kavro"},
      {"\xC3\xA9", "kavro"},
      {"-x-", "x"},
      {"x--y", "x--y"},
      {letters70, std::string(64, 'a')},
      {std::string(63, 'b') + "!" + "cccc", std::string(63, 'b')},
      {emoji64, "kavro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sanitize_instance_key(c.label), c.want);
  }
}

TEST(ServerInstructions, TwoParagraphsUnderTheHeading) {
  const auto text = build_server_instructions("root", "0123456789abcdef");
  EXPECT_TRUE(text.starts_with("## KAVRO instance `root`\n\nThis instance key selects this connector,"));
  EXPECT_TRUE(text.ends_with("Pass known_operating_revision when it matches to skip unchanged text."));
  EXPECT_NE(text.find("\n\nOperating discipline revision `0123456789abcdef` is fetched,"), std::string::npos);
  std::size_t blank_lines = 0;
  // Steps two characters past each match, so one blank line is not counted twice. Two blank lines
  // use four line breaks, and the total of four below shows that neither paragraph is broken
  // inside.
  for (std::size_t p = text.find("\n\n"); p != std::string::npos; p = text.find("\n\n", p + 2)) ++blank_lines;
  EXPECT_EQ(blank_lines, 2u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // A fixed input pins the revision at 16 small hex digits, so a change in how it is derived shows
  // here.
  EXPECT_EQ(operating_discipline_revision("abc"), "ba7816bf8f01cfea");
}

// One SDK client session against a tool server in a fresh service: the
// initialize answer and the tools list.
njson sdk_initialize(std::string label) {
  async::StopSignal stop;
  mcp::McpServiceConfig config;
  // Captures the label by value, and each call builds a new handler with an empty router, so the
  // tools list the client gets is empty.
  config.factory = [label](http::Request&) -> std::expected<std::shared_ptr<mcp::ServerHandler>, std::string> {
    return std::make_shared<tool_table::ToolServer>(label, operating_discipline_revision("discipline"),
                                                    tool_table::ToolRouter{});
  };
  config.stop = stop;
  // The same host the client's address uses below.
  config.allowed_hosts = {"127.0.0.1"};
  auto service = std::make_shared<mcp::McpHttpService>(std::move(config));
  http::Router router;
  // The route holds a shared pointer, which keeps the service alive as long as the handler.
  router.any("/mcp", [service](http::Request& r) { return service->handle(r); });
  http::test::ServerFixture server(std::move(router).into_handler());

  const auto dir = kavro::test::source_dir() / "tools/mcp-peer";
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(dir / "sdk-initialize.mjs").string(), "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp"};
  cmd.env = proc::base_environment();
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  cmd.cwd = dir;
  // Bounds the wait, so a client that hangs ends the run instead of blocking the test.
  cmd.timeout = std::chrono::seconds(120);
  auto out = proc::run(cmd);
  // Fired before the result is checked, so the service is told to stop even when the next line
  // throws.
  stop.fire();
  if (!out || !out->success()) throw std::runtime_error("sdk client failed");
  return njson::parse(out->out);
}

TEST(ServerInstructions, SdkClientSeesTheInstructionsAndOnlyTheToolsCapability) {
  const auto first = sdk_initialize("  Acme Docs ");
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  EXPECT_EQ(first["capabilities"], njson::parse(R"({"tools":{}})"));
  // The client was given the label with blanks around it; the text must equal the one built from
  // the trimmed label.
  EXPECT_EQ(first["instructions"], build_server_instructions("Acme Docs", operating_discipline_revision("discipline")));
  EXPECT_TRUE(first["instructions"].get<std::string>().starts_with("## KAVRO instance `Acme-Docs`\n\n"));
  EXPECT_EQ(first["tools"], njson::array());
  // A restart (a new service, a new session) names the module the same way.
  const auto second = sdk_initialize("  Acme Docs ");
  EXPECT_EQ(second["instructions"], first["instructions"]);
}

// Returns the arguments as text, which lets a test see what the server handed to the tool.
boost::asio::awaitable<std::expected<njson, mcp::RpcError>> echo_call(mcp::CallContext&, njson arguments) {
  co_return njson{{"content", njson::array({{{"type", "text"}, {"text", arguments.dump()}}})}, {"isError", false}};
}

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T r) { out = std::move(r); });
  // Blocks until the coroutine has finished and its handler has stored the result, so out is
  // filled before it is read.
  io.run();
  return std::move(*out);
}

TEST(ToolServer, ListsSortedRecordsHeadedByTheKeyAndCallsByName) {
  tool_table::ToolRouter router;
  // query goes in before current_user, so the order of the list below comes from sorting and not
  // from insertion.
  router.insert(
      {ToolRecord{"query", std::string_view("SurrealQL."), empty_object_schema(), ToolAnnotations{false, true}},
       echo_call});
  router.insert({ToolRecord{"current_user", std::nullopt, empty_object_schema(), std::nullopt}, echo_call});
  tool_table::ToolServer server("team/alpha", "r", std::move(router));
  mcp::CallContext ctx;
  auto listed = run(server.list_tools(ctx, njson::object()));
  ASSERT_TRUE(listed.has_value());
  const auto& tools = (*listed)["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "current_user");
  // Without a description the key stands alone, with no trailing space.
  EXPECT_EQ(tools[0]["description"], "[team-alpha]");
  EXPECT_EQ(tools[1]["description"], "[team-alpha] SurrealQL.");
  EXPECT_EQ(tools[1]["annotations"], njson::parse(R"({"readOnlyHint":false,"destructiveHint":true})"));

  auto called = run(server.call_tool(ctx, "query", std::nullopt));
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ((*called)["content"][0]["text"], "{}") << "absent arguments are an empty object";
  auto missing = run(server.call_tool(ctx, "edit_file", njson::object()));
  ASSERT_FALSE(missing.has_value());
  // JSON-RPC's code for invalid params: an unknown tool is a protocol error, not a result with
  // isError set.
  EXPECT_EQ(missing.error().code, -32602);
  EXPECT_EQ(missing.error().message, "tool not found");
}

TEST(ToolRouter, SessionsKeepOnlyTheSessionTools) {
  tool_table::ToolRouter router;
  for (auto name : builtin_tool_names())
    router.insert({ToolRecord{name, std::nullopt, empty_object_schema(), std::nullopt}, echo_call});
  router.insert({ToolRecord{"module_tool", std::nullopt, empty_object_schema(), std::nullopt}, echo_call});
  // The 34 built-in tools and module_tool.
  EXPECT_EQ(router.size(), 35u);
  EXPECT_EQ(router.list().front().name, "ai_integration");
  // Removes only built-in tools: module_tool stays although it is not a session tool, so four
  // names are left of 35.
  tool_table::keep_session_tools(router);
  std::vector<std::string_view> names;
  for (const auto& r : router.list()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"find_tools", "module_tool", "query", "use_tool"}));
  EXPECT_EQ(router.find("edit_file"), nullptr);
  // Removing an absent name reports nothing removed and leaves the size at 4.
  EXPECT_FALSE(router.remove("edit_file").has_value());
  EXPECT_EQ(router.size(), 4u);
  // A second insert under one name replaces the first.
  router.insert({ToolRecord{"query", std::string_view("new"), empty_object_schema(), std::nullopt}, echo_call});
  EXPECT_EQ(router.size(), 4u);
  EXPECT_EQ(router.find("query")->record.description, "new");
}

}  // namespace
}  // namespace kavro::tool_kit
