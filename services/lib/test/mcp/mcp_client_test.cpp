// Our MCP client against a server made with the official SDK (JSON and
// event-stream answers), against our own server, and its failure reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../http_server/server_fixture.hpp"
#include "async/notifier.hpp"
#include "file_helpers.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_http_service.hpp"
#include "mcp/sse.hpp"
#include "proc/child_process.hpp"
#include "sdk_server.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"
#include "test_tools.hpp"

namespace kavro::mcp {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;
using namespace std::chrono_literals;

using ::kavro::test::read_file;

using ::kavro::test::SdkServer;

// Lets a plain test function wait for a coroutine: run() starts it on the io_context, which has a
// thread of its own, and blocks the caller until the result is there. Calling run() from a
// coroutine on that same thread would deadlock, since the only thread able to finish the work
// would be waiting for it.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    // Without this reset the guard would keep io_.run() from returning and the join would hang.
    // Work still pending on the io_context is finished first, such as the ending of a dropped
    // session.
    work_.reset();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // An exception that leaves the coroutine is rethrown here by get(), in the test's own thread.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  // The order of the members matters: the guard and the thread both use io_, and the thread starts
  // running it as soon as it is constructed.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// What one session yielded, copied out of the client so that it can be checked after the client is
// closed and gone.
struct Session {
  std::string version, session, server_name;
  std::vector<std::string> tools;
  std::string add, fail;
  bool fail_flag = false;
};

// Opening's error, or nothing when the session opened (it is then closed).
asio::awaitable<std::optional<McpClientError>> open_error(McpClientOptions options) {
  auto client = co_await McpClient::open(std::move(options));
  if (!client) co_return client.error();
  co_await client->close();
  co_return std::nullopt;
}

// Walks one session from opening to close and stops at the first step that fails, returning that
// step's error. On such an early return close() is not called, and ending the session is left to
// the client's destruction.
asio::awaitable<std::expected<Session, McpClientError>> full_session(McpClientOptions options) {
  auto client = co_await McpClient::open(std::move(options));
  if (!client) co_return std::unexpected(client.error());
  Session s;
  s.version = client->protocol_version();
  s.session = client->session_id();
  s.server_name = client->server_info()["serverInfo"]["name"];
  auto tools = co_await client->list_tools();
  if (!tools) co_return std::unexpected(tools.error());
  for (const auto& t : (*tools)["tools"]) s.tools.push_back(t["name"]);
  njson args = {{"a", 2}, {"b", 3}};
  auto add = co_await client->call_tool("add", args);
  if (!add) co_return std::unexpected(add.error());
  s.add = (*add)["content"][0]["text"];
  // A tool that fails is still an answered call: the error text arrives as ordinary content with
  // isError set, so the expected holds a value. Only a failure of the request itself takes the
  // error path.
  auto fail = co_await client->call_tool("fail", njson::object());
  if (!fail) co_return std::unexpected(fail.error());
  s.fail = (*fail)["content"][0]["text"];
  s.fail_flag = (*fail)["isError"];
  co_await client->close();
  co_return s;
}

TEST(McpClient, TalksToTheSdkServerWithEventStreamAndJsonAnswers) {
  Runtime rt;
  for (bool json_answers : {false, true}) {
    SCOPED_TRACE(json_answers ? "json" : "event-stream");
    SdkServer server(json_answers ? std::vector<std::string>{"--json", "--token", "s3cret"}
                                  : std::vector<std::string>{"--token", "s3cret"});
    const McpClientOptions options{server.url(), "s3cret"};
    auto s = rt.run(full_session(options));
    ASSERT_TRUE(s.has_value()) << s.error().chain_text();
    EXPECT_EQ(s->version, "2025-11-25");
    EXPECT_FALSE(s->session.empty());
    EXPECT_EQ(s->server_name, "sdk-test-server");
    EXPECT_EQ(s->tools, (std::vector<std::string>{"add", "echo", "fail"}));
    EXPECT_EQ(s->add, "5");
    EXPECT_EQ(s->fail, "it failed");
    EXPECT_TRUE(s->fail_flag);
    auto stats = server.stats();
    EXPECT_EQ(stats["deleted"], 1) << "close() ended the remote session";
    EXPECT_EQ(stats["sessions"], 0);
  }
}

// The list is kept as it came, error or not, so that the session is closed before the caller sees
// the outcome.
asio::awaitable<std::expected<njson, McpClientError>> every_tool(McpClientOptions options) {
  auto client = co_await McpClient::open(std::move(options));
  if (!client) co_return std::unexpected(client.error());
  auto tools = co_await client->list_tools();
  co_await client->close();
  co_return tools;
}

TEST(McpClient, FollowsToolPages) {
  Runtime rt;
  SdkServer server({"--many"});
  auto tools = rt.run(every_tool(McpClientOptions{server.url(), ""}));
  ASSERT_TRUE(tools.has_value()) << tools.error().chain_text();
  // The pages must arrive joined into one list in the server's order: index 20 holds tool_21 and
  // the last entry tool_40.
  ASSERT_EQ((*tools)["tools"].size(), 40U);
  EXPECT_EQ((*tools)["tools"][20]["name"], "tool_21");
  EXPECT_EQ((*tools)["tools"].back()["name"], "tool_40");
}

// A request that fails at the server ends there alone: a body that is not
// JSON, and one whose client resets the connection half-way through it
// (the server has begun the request: it said "100 Continue"). The server
// then goes on answering, a whole session included.
TEST(McpClient, TheSdkServerOutlivesARequestThatFails) {
  Runtime rt;
  SdkServer server({"--many"});
  const std::vector<std::pair<std::string, std::string>> json_headers{
      {"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  EXPECT_EQ(::kavro::test::http_call(server.port(), {"POST", "/mcp", json_headers, "{\"jsonrpc\":"}).status, 400);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The head promises 100 bytes of body, but only the 11 bytes of part will follow, so the server
  // is left waiting for 89 more when the connection is reset.
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string said;
  char buffer[256];
  // The interim answer may come in pieces, so reading goes on up to the blank line that ends it. A
  // closed connection (0) and an error (-1) both fail the assertion, which keeps the loop from
  // spinning.
  while (said.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << said;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(said.starts_with("HTTP/1.1 100")) << said;
  const std::string part = "{\"jsonrpc\":";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // Lingering with a time of zero makes close() send a reset instead of an orderly end, so the
  // server sees the connection break in mid-body.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  auto tools = rt.run(every_tool(McpClientOptions{server.url(), ""}));
  ASSERT_TRUE(tools.has_value()) << tools.error().chain_text();
  EXPECT_EQ((*tools)["tools"].size(), 40U);
}

TEST(McpClient, DroppingASessionEndsItInTheBackground) {
  Runtime rt;
  SdkServer server;
  // The client leaves its scope without close(), so its destruction alone has to end the session.
  // The lambda captures by reference, which holds because run() blocks until the coroutine is
  // done, while the closure and the server still exist.
  rt.run([&]() -> asio::awaitable<void> {
    // Options are named throughout: g++ 12 mishandles class temporaries in
    // co_await operands and coroutine arguments.
    McpClientOptions options{server.url(), ""};
    auto client = co_await McpClient::open(std::move(options));
    EXPECT_TRUE(client.has_value());
  }());
  // The ending runs after run() has returned, so the count is polled: 3000 pauses of 20 ms allow
  // it at least a minute.
  for (int i = 0; i < 3000 && server.stats()["deleted"] != 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.stats()["deleted"], 1);
}

TEST(McpClient, ReportsRefusalsAsOneChain) {
  Runtime rt;
  SdkServer server({"--token", "right"});
  const McpClientOptions wrong_token{server.url(), "wrong"};
  auto wrong = rt.run(open_error(wrong_token));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->http_status, 401u);
  EXPECT_EQ(wrong->chain_text(), "HTTP 401 Unauthorized: unauthorized");

  // Nothing is expected to listen on port 1, so the failure comes before any HTTP answer: the
  // message is general and the detail sits in the causes.
  const McpClientOptions closed_port{"http://127.0.0.1:1/mcp", "right"};
  auto nowhere = rt.run(open_error(closed_port));
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(nowhere->message, "error sending request");
  EXPECT_FALSE(nowhere->causes.empty());

  // The same server answers here over HTTP, but not with a JSON-RPC message, which must be told
  // apart from a failed connection.
  const McpClientOptions stats{"http://127.0.0.1:" + std::to_string(server.port()) + "/stats", "right"};
  auto not_mcp = rt.run(open_error(stats));
  ASSERT_TRUE(not_mcp.has_value());
  EXPECT_EQ(not_mcp->message, "malformed JSON-RPC message");
}

TEST(McpClient, EveryConnectionGoesThroughTheResolveStep) {
  Runtime rt;
  SdkServer server;
  // The count is raised on the runtime's thread and read on the test's, hence the atomic. Sharing
  // ownership keeps it alive in every copy of the resolver.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The .test domain is reserved and has no public addresses, so the session can only succeed with
  // the address the resolver gives.
  McpClientOptions allowed{server.url("mcp-peer.test"), ""};
  allowed.resolve = [calls](
                        std::string host,
                        std::uint16_t) -> asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>> {
    ++*calls;
    if (host != "mcp-peer.test")
      co_return std::unexpected(http::HttpError{http::HttpErrc::kConnect, "unexpected host"});
    // A refused address first: the client moves on to the next one.
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  auto s = rt.run(full_session(allowed));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  EXPECT_EQ(s->add, "5");
  // Five is the least a session needs: the opening, the tool list, two tool calls and the close.
  EXPECT_GE(calls->load(), 5) << "no connection is reused, so every request resolves again";

  McpClientOptions refused{server.url("mcp-peer.test"), ""};
  refused.resolve = [](std::string,
                       std::uint16_t) -> asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>> {
    co_return std::unexpected(http::HttpError{http::HttpErrc::kConnect, "mcp destination is not allowed"});
  };
  auto r = rt.run(open_error(refused));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->chain_text().find("mcp destination is not allowed"), std::string::npos);
}

TEST(McpClient, TalksToOurOwnServerAndTimesOut) {
  Runtime rt;
  async::StopSignal stop;
  // Requests to /hang wait on this until the end of the test, far beyond the client's timeout.
  auto hang = std::make_shared<async::Notifier>();
  McpServiceConfig config;
  config.factory = [](http::Request&) -> std::expected<std::shared_ptr<ServerHandler>, std::string> {
    return std::make_shared<test::TestTools>();
  };
  config.stop = stop;
  config.allowed_hosts = {"127.0.0.1"};
  auto service = std::make_shared<McpHttpService>(config);
  http::Router router;
  router.any("/mcp", [service](http::Request& r) { return service->handle(r); })
      .post("/hang",
            [hang](http::Request&) -> asio::awaitable<http::Response> {
              co_await hang->notified();
              co_return http::Response::empty(200);
            })
      // An event stream that stays open with keep-alive comments and never answers.
      .post("/comments", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::streaming(200, "text/event-stream", [](http::BodyWriter& w) -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          // A write that reports false ends the loop, so the handler does not outlive its reader
          // for long.
          while (co_await w.write(": keep-alive\n\n")) {
            pause.expires_after(20ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        });
      });
  http::test::ServerFixture server(std::move(router).into_handler());
  const auto base = "http://127.0.0.1:" + std::to_string(server.port());

  auto result = rt.run([&]() -> asio::awaitable<std::expected<std::string, McpClientError>> {
    McpClientOptions options{base + "/mcp", "t"};
    auto client = co_await McpClient::open(std::move(options));
    if (!client) co_return std::unexpected(client.error());
    njson args = {{"text", "round trip"}};
    auto echo = co_await client->call_tool("echo", args);
    if (!echo) co_return std::unexpected(echo.error());
    auto unknown = co_await client->request("frobnicate/now", njson::object());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT and the error is read only behind a test of its own.
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_EQ(unknown.error().rpc_code, -32601);
      EXPECT_EQ(unknown.error().message, "MCP error -32601: frobnicate/now");
    }
    co_await client->close();
    co_return (*echo)["content"][0]["text"].get<std::string>();
  }());
  ASSERT_TRUE(result.has_value()) << result.error().chain_text();
  EXPECT_EQ(*result, "round trip");
  EXPECT_EQ(service->sessions().size(), 0u);

  // No answer in time, before the head or while only comments stream: the
  // failure says so, in the time given.
  struct Silent {
    std::string path;
    std::chrono::milliseconds timeout;
    std::string message;
  };
  // The timeout covers the whole wait for an answer: at a comment every 20 ms, some 15 arrive
  // within 300 ms, and none of them may extend it. The message gives 1000 ms as "1 s" but 200 ms
  // in milliseconds.
  for (const auto& c : std::vector<Silent>{{"/hang", 200ms, "no answer within 200 ms"},
                                           {"/comments", 300ms, "no answer within 300 ms"},
                                           {"/comments", 1000ms, "no answer within 1 s"}}) {
    SCOPED_TRACE(c.path);
    McpClientOptions slow{base + c.path, ""};
    slow.timeout = c.timeout;
    auto timed_out = rt.run(open_error(slow));
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_EQ(timed_out->message, c.message);
    EXPECT_EQ(timed_out->chain_text(), c.message);
  }
  // Wakes the /hang handlers that outlasted their clients, so that none is still waiting when the
  // server is destroyed.
  hang->notify_waiters();
  stop.fire();
}

TEST(Sse, DataOfCompleteEvents) {
  // Two events come out of this input. The keep-alive comment carries no data, the two data lines
  // with CRLF endings join into "x\ny", and "data: cut" is dropped because no blank line completes
  // it.
  EXPECT_EQ(sse_data("event: message\ndata: {\"a\":1}\n\n: keep-alive\n\ndata: x\r\ndata: y\r\n\r\ndata: cut"),
            (std::vector<std::string>{"{\"a\":1}", "x\ny"}));
  EXPECT_TRUE(sse_data("id: 1\n\n").empty());
}

}  // namespace
}  // namespace kavro::mcp
