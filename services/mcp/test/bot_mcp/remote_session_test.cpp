// Outbound MCP sessions against the official SDK server on 127.0.0.1 (both
// private allowances on): tool pages, remote calls and their result texts;
// small loopback fakes for what the SDK will not do (a redirect, an answer
// that never comes, endless cursors); model-visible names.

#include "bot_mcp/remote_session.hpp"

#include <functional>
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
  static void SetUpTestSuite() {
    server = std::make_unique<test::SdkServer>(std::vector<std::string>{"--many", "--token", std::string(kToken)});
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1"); }

  static OutboundOptions quick() { return OutboundOptions{std::chrono::seconds(30), names_table({})}; }

  test::EnvGuard env;
  static inline std::unique_ptr<test::SdkServer> server;
};

TEST_F(RemoteSession, ListsTheFirst32ToolsAcrossPages) {
  auto listed = run(list_remote_tools("docs", server->url(), std::string(kToken), true, quick()));
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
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
  const auto& text = refused.error().text;
  EXPECT_NE(text.find("HTTP 401 Unauthorized"), std::string::npos) << text;
  EXPECT_EQ(text.find("unauthorized", text.find("Unauthorized") + 12),
            std::string::npos)  // absence-marker: structural (the error said once)
      << "the body after the status line is cut: " << text;
  EXPECT_TRUE(refused.error().credential_refused);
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
      const std::string shown = called ? *called : called.error().text;
      EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
      EXPECT_TRUE(!called || called->find("\"isError\":true") != std::string::npos) << shown;
    } else {
      ASSERT_TRUE(called.has_value()) << called.error().text;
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
      {"mcp__docs__search", "docs", "search"},
      {"mcp__docs__search__v2", "docs", "search__v2"},
      {"mcp__docs", "", ""},
      {"mcp____x", "", ""},
      {"mcp__docs__", "", ""},
      {"mcp__", "", ""},
      {"docs__search", "", ""},
      {"MCP__docs__search", "", ""},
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
}

TEST_F(RemoteSession, ServersThatMisbehaveFailTheListing) {
  test::MisbehavingMcpServers servers;
  auto& redirect = servers.redirect;
  auto& silent = servers.silent;
  auto& endless = servers.endless;
  struct Case {
    std::string what, url, want;
    std::chrono::milliseconds timeout;
  };
  // Only the silent server should meet its time limit; the others get a
  // loaded machine's time to answer.
  const std::vector<Case> cases{
      {"redirect", redirect.url("/mcp"), "unexpected response: HTTP 302 Found", std::chrono::seconds(30)},
      {"silent", silent.url("/mcp"), "no answer within 300 ms", std::chrono::milliseconds(300)},
      {"endless", endless.url("/mcp"), "mcp connection docs sent more than 10 tools/list pages",
       std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutboundOptions options{c.timeout, names_table({})};
    auto listed = run(list_remote_tools("docs", c.url, "tok", true, options));
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().text.find(c.want), std::string::npos) << listed.error().text;
    EXPECT_FALSE(listed.error().credential_refused);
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
    auto opened = run(open_connection_session("docs", c.url, "tok", c.allow_private,
                                              OutboundOptions{std::chrono::milliseconds(500), lookup}));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, "mcp connection docs destination is not allowed");
    EXPECT_TRUE(opened.error().destination_refused);
  }
  EXPECT_EQ(reached.connections(), 0);

  // A server that was reached and answers in the refusal's words is not a
  // refused destination: its answer is reported as it came.
  FakeHttpServer mimic([](const auto&) { return FakeHttpServer::Reply{403, "mcp destination is not allowed"}; });
  auto answered = run(open_connection_session("docs", mimic.url("/mcp"), "tok", true, quick()));
  ASSERT_FALSE(answered.has_value());
  EXPECT_FALSE(answered.error().destination_refused);
  EXPECT_NE(answered.error().text, "mcp connection docs destination is not allowed");
  EXPECT_NE(answered.error().text.find("403"), std::string::npos) << answered.error().text;
  EXPECT_EQ(mimic.connections(), 1);
}

njson many_tools(std::size_t count) {
  njson tools = njson::array();
  for (std::size_t i = 0; i < count; ++i) {
    tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", {{"type", "object"}}}});
  }
  return {{"tools", std::move(tools)}};
}

// A hostile or broken server cannot make one answer, or one listing, more
// than the bounds: each is refused with a text that says why.
TEST_F(RemoteSession, AnswersAndListingsStayWithinTheirBounds) {
  const std::string fifty_mb(50u << 20, 'x');
  struct Case {
    std::string what;
    std::function<FakeHttpServer::Reply(const njson&)> reply;
    std::size_t answer_limit, listing_limit;
    std::string want;  // a part of the failure, or "" for a listing of 32 tools
  };
  const std::vector<Case> cases{
      {"a 50 MB answer",
       [&](const njson& m) {
         return test::json_answer(m, {{"tools", njson::array()}, {"pad", fifty_mb}});
       },
       kDefaultAnswerLimit, kDefaultListingLimit, "the server's answer is larger than 4194304 bytes"},
      {"100,000 tools in one page", [](const njson& m) { return test::json_answer(m, many_tools(100'000)); },
       kDefaultAnswerLimit, kDefaultListingLimit, "the server's answer is larger than 4194304 bytes"},
      {"100,000 tools under a large answer limit",
       [](const njson& m) { return test::json_answer(m, many_tools(100'000)); }, 64u << 20, kDefaultListingLimit, ""},
      {"schemas larger than a listing holds",
       [](const njson& m) {
         njson tools = njson::array();
         for (int i = 0; i < 3; ++i) {
           tools.push_back({{"name", "big" + std::to_string(i)},
                            {"inputSchema", {{"type", "object"}, {"description", std::string(400'000, 'd')}}}});
         }
         return test::json_answer(m, {{"tools", tools}});
       },
       kDefaultAnswerLimit, kDefaultListingLimit, "mcp connection docs tool list is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedMcpServer server{c.reply};
    auto options = quick();
    // A time limit no case needs, even on a busy machine: the outcome tells.
    options.timeout = std::chrono::milliseconds(300'000);
    options.answer_limit = c.answer_limit;
    options.listing_limit = c.listing_limit;
    auto listed = run(list_remote_tools("docs", server.http.url("/mcp"), "tok", true, options));
    if (c.want.empty()) {
      ASSERT_TRUE(listed.has_value()) << listed.error().text;
      EXPECT_EQ(listed->size(), kMaxToolsPerConnection);
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_NE(listed.error().text.find(c.want), std::string::npos) << listed.error().text;
    }
  }
}

// A server that sends its answer and keeps the stream open: the answer is
// taken at its end, event or JSON value, not when the server lets go.
TEST_F(RemoteSession, AnAnswerIsTakenWhenItIsWholeThoughTheStreamStaysOpen) {
  struct Case {
    std::string what, content_type;
    std::function<std::string(const njson& answer)> body;
  };
  const std::vector<Case> cases{
      {"event stream", "text/event-stream",
       [](const njson& a) { return ": ping\r\n\r\nevent: message\r\ndata: " + a.dump() + "\r\n\r\n"; }},
      {"event stream, line feeds", "text/event-stream",
       [](const njson& a) { return "event: message\ndata: " + a.dump() + "\n\n"; }},
      {"JSON", "application/json", [](const njson& a) { return a.dump() + "\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedMcpServer server{[&](const njson& m) {
      njson tools = njson::array();
      tools.push_back({{"name", "open \"}{\" ended"}});
      tools.push_back({{"name", "kept"}});
      njson content = njson::array();
      content.push_back({{"type", "text"}, {"text", "still open"}});
      njson result = m["method"] == "tools/list" ? njson{{"tools", tools}} : njson{{"content", content}};
      const njson answer = {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}};
      FakeHttpServer::Reply r{200, c.body(answer)};
      r.headers = {{"Content-Type", c.content_type}};
      r.stay_open = true;
      return r;
    }};
    // A time limit no answer here needs: the outcome shows whether it was waited out.
    auto options = quick();
    options.timeout = std::chrono::milliseconds(60'000);
    auto listed = run(list_remote_tools("docs", server.http.url("/mcp"), "tok", true, options));
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "open \"}{\" ended");
    auto called = run(call_remote_tool("docs", server.http.url("/mcp"), "tok", true, "kept", njson::object(), options));
    ASSERT_TRUE(called.has_value()) << called.error().text;
    EXPECT_EQ(*called, R"({"content":[{"text":"still open","type":"text"}]})");
    server.http.stop();
  }
}

// Tools are relayed only with an object schema, which every MCP client
// takes; one badly described tool costs only itself.
TEST(RemoteToolSchemas, OnlyObjectSchemasAreRelayed) {
  struct Case {
    std::string tool;  // the remote tool's JSON
    std::string want;  // the relayed schema, or "" when the tool is left out
  };
  const std::vector<Case> cases{
      {R"({"name":"a"})", R"({"type":"object"})"},
      {R"({"name":"a","inputSchema":{}})", R"({"type":"object"})"},
      {R"({"name":"a","inputSchema":{"properties":{"q":{"type":"string"}}}})",
       R"({"properties":{"q":{"type":"string"}},"type":"object"})"},
      {R"({"name":"a","inputSchema":{"type":"object","required":["q"]}})", R"({"required":["q"],"type":"object"})"},
      {R"({"name":"a","inputSchema":{"type":"string"}})", ""},
      {R"({"name":"a","inputSchema":{"type":["object","null"]}})", ""},
      {R"({"name":"a","inputSchema":"object"})", ""},
      {R"({"name":"a","inputSchema":null})", ""},
      {R"({"name":"a","inputSchema":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto schema = relayed_input_schema(njson::parse(c.tool));
    EXPECT_EQ(schema ? schema->dump() : "", c.want);
  }
}

}  // namespace
}  // namespace kavro::bot_mcp
