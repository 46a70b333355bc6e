#pragma once
// Reading a CBOR websocket frame as JSON, for tests that speak to the
// database's or the service's websocket and judge what comes back.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ws/ws_client.hpp"

namespace kavro::test {

// The next frame as JSON; null when the socket ended or nothing came within
// a generous deadline. Throws on a frame that is not CBOR.
boost::asio::awaitable<nlohmann::json> next_cbor_frame(ws::WsClient& socket);

}  // namespace kavro::test
