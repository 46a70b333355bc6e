// Outbound MCP sessions against the official SDK server on 127.0.0.1 (both
// private allowances on): tool pages, remote calls and their result texts;
// small loopback fakes for what the SDK will not do (a redirect, an answer
// that never comes, endless cursors); model-visible names.

#include "bot_mcp/remote_session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "fake_http_server.hpp"
#include "misbehaving_mcp_servers.hpp"
#include "run_awaitable.hpp"
#include "sdk_server.hpp"

namespace kavro::bot_mcp {
namespace {

using njson = nlohmann::json;
using test::FakeHttpServer;
using test::run;

constexpr std::string_view kToken = "remote-t0ken-42";

// Only these names resolve; nothing reaches the system resolver.
NameLookup names_table(std::vector<std::pair<std::string, std::vector<std::string>>> table) {
  return [table](std::string host) -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    for (const auto& [name, addresses] : table) {
      if (name == host) co_return addresses;
    }
    co_return std::unexpected("failed to resolve " + host);
  };
}

class RemoteSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test::SdkServer>(std::vector<std::string>{"--many", "--token", std::string(kToken)}); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"); }

  static OutboundOptions quick() { return OutboundOptions{std::chrono::milliseconds(2000), names_table({})}; }

  test::EnvGuard env;
  static inline std::unique_ptr<test::SdkServer> server;
};

TEST_F(RemoteSession, ListsTheFirst32ToolsAcrossPages) {
  auto listed = run(list_remote_tools("docs", server->url(), std::string(kToken), true, quick()));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), kMaxToolsPerConnection);
  EXPECT_EQ((*listed)[0].name, "add");
  EXPECT_EQ((*listed)[3].name, "search__v2");
  // The second page was read: its first tool is the 21st.
  EXPECT_EQ((*listed)[20].name, "tool_21");
  EXPECT_EQ(listed->back().name, "tool_32");
  EXPECT_EQ((*listed)[1].description, "Echoes text (served for " + std::string(kToken) + ")");
  EXPECT_EQ((*listed)[0].input_schema["properties"]["a"]["type"], "number");
  EXPECT_TRUE((*listed)[2].input_schema.is_object());

  // The wrong token: the server's 401 names no token.
  auto refused = run(list_remote_tools("docs", server->url(), "wrong", true, quick()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("HTTP 401 Unauthorized"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("unauthorized", refused.error().find("Unauthorized") + 12), std::string::npos)  // absence-marker: structural (the error said once)
      << "the body after the status line is cut: " << refused.error();
}

TEST_F(RemoteSession, CallsARemoteToolAndRebuildsItsResult) {
  struct Case {
    std::string tool;
    njson arguments;
    std::string want;  // the result text, or "!" and a part of the error
  };
  const std::vector<Case> cases{
      {"echo", {{"text", "hello"}}, R"({"content":[{"text":"hello","type":"text"}]})"},
      {"search__v2", {{"q", "kites"}}, R"({"content":[{"text":"found kites","type":"text"}]})"},
      {"fail", njson::object(), R"({"content":[{"text":"it failed","type":"text"}],"isError":true})"},
      // Arguments that are no object are not sent: the tool sees none.
      {"tool_07", njson::array({1}), R"({"content":[{"text":"tool_07","type":"text"}]})"},
      {"echo", "text", "!"},
      {"no_such_tool", njson::object(), "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto called = run(call_remote_tool("docs", server->url(), std::string(kToken), true, c.tool, c.arguments, quick()));
    if (c.want.starts_with("!")) {
      // Either a JSON-RPC error or a remote isError result: never the token.
      const std::string shown = called ? *called : called.error();
      EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
      EXPECT_TRUE(!called || called->find("\"isError\":true") != std::string::npos) << shown;
    } else {
      ASSERT_TRUE(called.has_value()) << called.error();
      EXPECT_EQ(*called, c.want);
    }
  }
}

TEST(RemoteResultText, MembersInOrderAndOnlyWhatTheProtocolDefines) {
  const auto result = njson::parse(R"({"_meta":{"m":1},"isError":true,"structuredContent":{"n":2},"extra":3,
      "content":[{"type":"text","text":"a","stray":1},{"type":"image","data":"QUJD","mimeType":"image/png"},
                 {"type":"future","x":1}],"resultType":"complete"})");
  EXPECT_EQ(remote_result_text(result),
            R"({"resultType":"complete","content":[{"text":"a","type":"text"},{"data":"QUJD","mimeType":"image/png",)"
            R"("type":"image"},{"type":"future","x":1}],"structuredContent":{"n":2},"isError":true,"_meta":{"m":1}})");
  EXPECT_EQ(remote_result_text(njson::object()), R"({"content":[]})");
}

TEST(OutboundToolNames, MadeAndParsed) {
  EXPECT_EQ(outbound_tool_name("docs", "search"), "mcp__docs__search");
  EXPECT_EQ(outbound_tool_name("docs", "search__v2"), "mcp__docs__search__v2");
  EXPECT_EQ(outbound_tool_name("docs", "a-b_C9"), "mcp__docs__a-b_C9");
  for (const std::string bad : {"", "with space", "dot.ted", "caf\xc3\xa9"}) {
    EXPECT_EQ(outbound_tool_name("docs", bad), std::nullopt) << bad;
  }
  // 64 bytes in all, not one more.
  EXPECT_TRUE(outbound_tool_name("docs", std::string(64 - 11, 'x')).has_value());
  EXPECT_FALSE(outbound_tool_name("docs", std::string(64 - 10, 'x')).has_value());

  struct Case {
    std::string name, connection, tool;  // connection "" when refused
  };
  const std::vector<Case> cases{
      {"mcp__docs__search", "docs", "search"}, {"mcp__docs__search__v2", "docs", "search__v2"},
      {"mcp__docs", "", ""},                   {"mcp____x", "", ""},
      {"mcp__docs__", "", ""},                 {"mcp__", "", ""},
      {"docs__search", "", ""},                {"MCP__docs__search", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_outbound_tool_name(c.name);
    if (c.connection.empty()) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->connection, c.connection);
      EXPECT_EQ(parsed->tool, c.tool);
    }
  }
  EXPECT_TRUE(is_unauthorized_error("HTTP 401 Unauthorized"));
  EXPECT_TRUE(is_unauthorized_error("request was UNAUTHORIZED"));
  EXPECT_FALSE(is_unauthorized_error("the server requires authorization"));
}

TEST_F(RemoteSession, ServersThatMisbehaveFailTheListing) {
  test::MisbehavingMcpServers servers;
  auto& redirect = servers.redirect;
  auto& silent = servers.silent;
  auto& endless = servers.endless;
  struct Case {
    std::string what, url, want;
  };
  const std::vector<Case> cases{
      {"redirect", redirect.url("/mcp"), "unexpected response: HTTP 302 Found"},
      {"silent", silent.url("/mcp"), "timed out"},
      {"endless", endless.url("/mcp"), "mcp connection docs sent more than 10 tools/list pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutboundOptions options{std::chrono::milliseconds(300), names_table({})};
    auto listed = run(list_remote_tools("docs", c.url, "tok", true, options));
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().find(c.want), std::string::npos) << listed.error();
  }
  // Paging stopped at its bound: initialize, initialized, ten pages.
  EXPECT_EQ(endless.requests().size(), 12u + 1u) << "and the session's end";
  EXPECT_EQ(redirect.requests().size(), 1u);
}

TEST_F(RemoteSession, RefusedDestinationsAreNeverConnected) {
  FakeHttpServer reached([](const auto&) { return FakeHttpServer::Reply{200, ""}; });
  const std::string port = std::to_string(reached.port());
  const auto lookup = names_table({{"intranet.test", {"10.0.0.5"}}});
  struct Case {
    std::string url;
    bool allow_private;
  };
  const std::vector<Case> cases{
      {"http://intranet.test:" + port + "/mcp", false},
      {"http://127.0.0.1:" + port + "/mcp", false},
      {"http://169.254.169.254:" + port + "/mcp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = run(open_connection_session("docs", c.url, "tok", c.allow_private, OutboundOptions{std::chrono::milliseconds(500), lookup}));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "mcp connection docs destination is not allowed");
  }
  EXPECT_EQ(reached.connections(), 0);
}

}  // namespace
}  // namespace kavro::bot_mcp
