#include "ws_frames.hpp"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "async/timer.hpp"
#include "codec/cbor.hpp"
#include "json/writer.hpp"

namespace kavro::test {

boost::asio::awaitable<nlohmann::json> next_cbor_frame(ws::WsClient& socket) {
  if (!co_await async::within(socket.wait_ready(), std::chrono::seconds(60))) co_return nlohmann::json();
  auto message = socket.try_read();
  if (!message || !*message) co_return nlohmann::json();
  auto value = codec::cbor_decode_json((*message)->data);
  if (!value) throw std::runtime_error("a websocket frame that is not CBOR: " + value.error());
  co_return nlohmann::json::parse(json::write_sorted(*value));
}

}  // namespace kavro::test
