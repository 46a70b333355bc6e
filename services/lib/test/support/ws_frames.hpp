#pragma once
// Reading a CBOR websocket frame as JSON, for tests that speak to the
// database's or the service's websocket and judge what comes back.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ws/ws_client.hpp"

namespace kavro::test {

// The next frame as JSON; null when the socket ended or nothing came within
// a generous deadline, and then, given `why`, which of them it was (the
// close's code and reason, say). Throws on a frame that is not CBOR.
boost::asio::awaitable<nlohmann::json> next_cbor_frame(ws::WsClient& socket, std::string* why = nullptr);

}  // namespace kavro::test
