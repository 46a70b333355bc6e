// The websocket client as the database's live connections use it, facing a
// peer that completes the handshake and then sends arbitrary bytes. The
// first two input bytes pick the client's message limit and read-ahead;
// the rest is everything the peer sends before it stops sending. The client
// must hand on no message over its limit, no text that is not UTF-8, hold no
// more than its read-ahead before the caller asks, end once the input ends
// (the run's time limit catches a reader that does not), repeat its end, and
// describe a close frame in a text fit for a log.
//
// The peer is a listening socket on 127.0.0.1 in this process, so the bytes
// go through WsClient::connect and its reader exactly as in the service.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "fuzz_input.hpp"
#include "text/utf8.hpp"
#include "ws/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using kavro::fuzz::require;
using kavro::ws::WsClient;
using kavro::ws::WsClientOptions;
using kavro::ws::WsEnd;
using kavro::ws::WsMessage;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Limits around the frame header's length forms: 7 bits, 126 for 16 bits,
// and one past 16 bits for the 64-bit form.
constexpr std::array<std::size_t, 6> kMessageMax = {1, 16, 125, 126, 1024, 70000};

struct Loop {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/rpc";
};

Loop& loop() {
  static Loop l;
  return l;
}

// Accepts one connection, answers its handshake, sends `bytes`, stops
// sending, and takes whatever the client says (pongs, its close frame)
// until the client goes.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string bytes, bool& done) {
  auto [aec, socket] = co_await acceptor.async_accept(kTuple);
  require(!aec, "the loopback peer accepts");
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [hec] = co_await ws.async_accept(kTuple);
  require(!hec, "the client's handshake is well-formed");
  // A client that fails the connection early may stop taking the bytes.
  (void)co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [rec, n] = co_await ws.next_layer().async_read_some(asio::buffer(sink), kTuple);
    (void)n;
    if (rec) break;
  }
  done = true;
}

bool is_close_code(std::uint16_t code) {
  // Below 1000 no code is used; 1005, 1006 and 1015 stand for "no code",
  // "no close frame" and "TLS failed", which a peer can never send. Codes
  // past 4999 are left undefined, and Beast passes them on.
  return code >= 1000 && code != 1005 && code != 1006 && code != 1015;
}

void check_end(const WsEnd& end) {
  const auto text = kavro::ws::close_text(end.close);
  if (end.kind != WsEnd::Kind::kClosed || !end.close) {
    require(text == "None", "an end without close details reads None");
    return;
  }
  require(is_close_code(end.close->code), "a close code is one a peer may send");
  require(end.close->reason.size() <= 123, "a close reason fits a control frame");
  require(kavro::text::is_valid_utf8(end.close->reason), "a close reason is UTF-8");
  require(text == "code " + std::to_string(end.close->code) + ", reason `" + end.close->reason + "`",
          "close_text names the code and the reason");
}

struct Seen {
  std::size_t message_max = 0;
  std::optional<WsEnd> end;
};

void check(const std::expected<WsMessage, WsEnd>& item, Seen& seen) {
  require(!seen.end, "nothing follows the end");
  if (!item) {
    check_end(item.error());
    seen.end = item.error();
    return;
  }
  require(item->data.size() <= seen.message_max, "no message is larger than the limit");
  if (item->text) require(kavro::text::is_valid_utf8(item->data), "a text message is UTF-8");
}

// Named coroutines: g++ 12 gives two coroutine lambdas of one extern "C"
// function the same symbol.
asio::awaitable<void> connect_into(std::string url, WsClientOptions options,
                                   std::optional<std::expected<WsClient, std::string>>& out, bool& done) {
  out.emplace(co_await WsClient::connect(url, std::move(options)));
  done = true;
}

asio::awaitable<void> read_to_end(WsClient& client, Seen& seen, bool& done) {
  while (!seen.end) check(co_await client.read(), seen);
  done = true;
}

// A loop that ran out of work stops and runs nothing more until restarted.
void run_until(asio::io_context& ctx, const bool& flag) {
  while (!flag) {
    ctx.restart();
    require(ctx.run_one() > 0, "the loop has work while something is awaited");
  }
}

void run_ready(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  WsClientOptions options;
  options.message_max = kMessageMax[input.byte() % kMessageMax.size()];
  options.read_ahead = 1 + input.byte() % 4;
  auto& l = loop();

  bool served = false;
  asio::co_spawn(l.ctx, serve(l.acceptor, std::string(input.rest()), served), asio::detached);
  std::optional<std::expected<WsClient, std::string>> connected;
  bool connect_done = false;
  asio::co_spawn(l.ctx, connect_into(l.url, options, connected, connect_done), asio::detached);
  run_until(l.ctx, connect_done);
  require(connected->has_value(), "the client connects to a peer that accepts");
  auto& client = **connected;

  // Let the reader take what it will without anyone asking: what it holds
  // then, taken without running the loop again, is within the read-ahead.
  run_ready(l.ctx);
  Seen seen{options.message_max, std::nullopt};
  std::size_t held = 0;
  while (!seen.end) {
    auto got = client.try_read();
    if (!got) break;
    ++held;
    check(*got, seen);
  }
  require(held <= options.read_ahead, "the reader holds no more than its read-ahead");

  bool read_all = false;
  asio::co_spawn(l.ctx, read_to_end(client, seen, read_all), asio::detached);
  run_until(l.ctx, read_all);
  auto again = client.try_read();
  require(again && !again->has_value() && again->error().kind == seen.end->kind, "the end is repeated");

  connected.reset();
  run_until(l.ctx, served);
  run_ready(l.ctx);
  return 0;
}
