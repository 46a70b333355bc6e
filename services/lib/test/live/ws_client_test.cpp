// The websocket client: sub-protocol request, the message limit, close
// details, and messages kept while a wait for them is cancelled.

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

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

// A peer on 127.0.0.1 that answers one handshake, sends `frames` as they are
// (unmasked, as a server sends) and ends its side, then takes what the
// client says until it goes.
class RawFramePeer {
 public:
  explicit RawFramePeer(std::string frames)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, frames = std::move(frames)] { serve(frames); }) {}
  ~RawFramePeer() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rpc"; }

 private:
  void serve(const std::string& frames) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    asio::write(ws.next_layer(), asio::buffer(frames), ec);
    // The client waits for the server's end after a close handshake.
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 512> sink{};
    while (!ec) (void)ws.next_layer().read_some(asio::buffer(sink), ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Beast checks a text message's last character only when its final frame
// carries bytes; the client checks the whole message, so a text whose last
// frame before an empty final one ends inside a character fails the
// connection, and one completed across frames arrives whole.
TEST(WsClient, ATextMessageIsCheckedWholeAcrossItsFrames) {
  const std::string close_frame("\x88\x02\x03\xe8", 4);  // code 1000
  struct Case {
    const char* name;
    std::string frames;
    std::optional<std::string> message;  // none: the connection fails
  };
  const std::vector<Case> cases = {
      {"ends inside a character, then an empty final frame", std::string("\x01\x01\xeb\x80\x00", 5), std::nullopt},
      {"ends inside a character, then empty frames", std::string("\x01\x01\xc3\x00\x00\x80\x00", 7), std::nullopt},
      {"a character cut by the frames and completed", std::string("\x01\x01\xeb\x80\x02\x80\x80", 7),
       std::string("\xeb\x80\x80")},
      {"completed after an empty frame", std::string("\x01\x01\xc3\x00\x00\x80\x01\xa9", 8), std::string("\xc3\xa9")},
      {"whole characters, then an empty final frame", std::string("\x01\x02\xc3\xa9\x80\x00", 6),
       std::string("\xc3\xa9")},
      {"one frame ending inside a character", std::string("\x81\x01\xeb", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFramePeer peer(c.frames + close_frame);
    test::IoThreads io;
    io.run([&]() -> asio::awaitable<void> {
      const WsClientOptions defaults;
      auto client = co_await WsClient::connect(peer.url(), defaults);
      if (!client) {
        ADD_FAILURE() << client.error();
        co_return;
      }
      auto first = co_await client->read();
      if (!c.message) {
        EXPECT_FALSE(first.has_value()) << (first ? first->data : "");
        if (!first) {
          EXPECT_EQ(first.error().kind, WsEnd::Kind::kError) << first.error().error;
        }
        co_return;
      }
      EXPECT_TRUE(first.has_value() && first->text && first->data == *c.message);
      auto end = co_await client->read();
      EXPECT_FALSE(end.has_value());
      if (!end) {
        EXPECT_EQ(end.error().kind, WsEnd::Kind::kClosed);
      }
    }());
  }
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
