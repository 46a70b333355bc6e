/*
 * Waits a bounded time for a websocket frame, takes it without waiting again, and turns its CBOR
 * into JSON. Endings and timeouts come back as null with a reason, while undecodable bytes throw.
 */
#include "ws_frames.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "async/timer.hpp"
#include "codec/cbor.hpp"
#include "json/writer.hpp"

namespace kavro::test {

namespace {

constexpr std::chrono::seconds kFrameWait{60};

std::string end_text(const ws::WsEnd& end) {
  switch (end.kind) {
    case ws::WsEnd::Kind::kClosed:
      return "the socket was closed: " + ws::close_text(end.close);
    case ws::WsEnd::Kind::kEof:
      return "the connection ended without a close";
    case ws::WsEnd::Kind::kError:
      return "a read failed: " + end.error;
  }
  return "the socket ended";
}

}  // namespace

boost::asio::awaitable<nlohmann::json> next_cbor_frame(ws::WsClient& socket, std::string* why) {
  if (!co_await async::within(socket.wait_ready(), kFrameWait)) {
    if (why != nullptr) *why = "no frame came within " + std::to_string(kFrameWait.count()) + " s";
    co_return nlohmann::json();
  }
  auto message = socket.try_read();
  // Two layers: an empty outer value means nothing was queued, an inner error tells how the socket
  // ended. The reason is written only on these null paths, so after a good frame `why` keeps what
  // it held.
  if (!message || !*message) {
    if (why != nullptr) *why = message ? end_text(message->error()) : "nothing was there to read";
    co_return nlohmann::json();
  }
  auto value = codec::cbor_decode_json((*message)->data);
  if (!value) throw std::runtime_error("a websocket frame that is not CBOR: " + value.error());
  co_return nlohmann::json::parse(json::write_sorted(*value));
}

}  // namespace kavro::test
