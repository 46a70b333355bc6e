// The websocket client: sub-protocol request, the message limit, close
// details, and messages kept while a wait for them is cancelled.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "../http_server/server_fixture.hpp"
#include "async/timer.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "io_threads.hpp"
#include "ws/ws_client.hpp"

namespace kavro::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WsClient, SendsTheSubprotocolEnforcesTheLimitAndReportsTheEnd) {
  std::mutex mutex;
  std::string protocol;
  http::test::ServerFixture server([&](http::Request& req) -> asio::awaitable<http::Response> {
    {
      std::lock_guard lock(mutex);
      protocol = std::string(req.headers().get("sec-websocket-protocol").value_or(""));
    }
    co_return http::Response::websocket([](http::WebSocket& ws) -> asio::awaitable<void> {
      (void)co_await ws.write("small", true);
      (void)co_await ws.write(std::string(2000, 'x'), false);
      co_await ws.read();
    });
  });
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    WsClientOptions options;
    options.subprotocol = "cbor";
    options.message_max = 1024;
    auto client = co_await WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/rpc", options);
    EXPECT_TRUE(client.has_value()) << client.error();
    if (!client) co_return;
    auto first = co_await client->read();
    EXPECT_TRUE(first.has_value() && first->text && first->data == "small");
    auto too_big = co_await client->read();
    EXPECT_FALSE(too_big.has_value());
    if (!too_big) {
      EXPECT_EQ(too_big.error().kind, WsEnd::Kind::kError);
    }
    // The end is reported again on every later read.
    auto again = co_await client->read();
    EXPECT_FALSE(again.has_value());
  }());
  std::lock_guard lock(mutex);
  EXPECT_EQ(protocol, "cbor");
}

TEST(WsClient, AMessageSurvivesACancelledWaitAndCloseDetailsAreKept) {
  http::test::ServerFixture server([](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::websocket([](http::WebSocket& ws) -> asio::awaitable<void> {
      co_await async::sleep_for(300ms);
      (void)co_await ws.write("late", true);
      co_await ws.close(4001, "bye");
    });
  });
  test::IoThreads io;
  io.run([&]() -> asio::awaitable<void> {
    const WsClientOptions defaults;
    auto client = co_await WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()), defaults);
    if (!client) {
      ADD_FAILURE() << client.error();
      co_return;
    }
    // A wait that loses against a timer takes nothing with it.
    EXPECT_FALSE(co_await async::within(client->wait_ready(), 50ms));
    auto late = co_await client->read();
    EXPECT_TRUE(late.has_value() && late->data == "late");
    auto end = co_await client->read();
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_EQ(end.error().kind, WsEnd::Kind::kClosed);
      EXPECT_EQ(close_text(end.error().close), "code 4001, reason `bye`");
    }
  }());
  EXPECT_EQ(close_text(std::nullopt), "None");
}

TEST(WsClient, RefusesUrlsItCannotSpeak) {
  test::IoThreads io;
  for (const char* url : {"wss://db:8000/rpc", "http://db/rpc", "ws://", "ws://host:99999/"}) {
    SCOPED_TRACE(url);
    const bool connected = io.run([](std::string u) -> asio::awaitable<bool> {
      const WsClientOptions defaults;
      auto r = co_await WsClient::connect(u, defaults);
      co_return r.has_value();
    }(url));
    EXPECT_FALSE(connected);
  }
}

}  // namespace
}  // namespace kavro::ws
