#pragma once
// The server side of an accepted websocket, as a handler sees it after the
// upgrade. One read and one write may be in flight at once (from two
// coroutines of the same connection); messages are capped by the server's
// websocket message limit.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kavro::http {

struct WsMessage {
  bool text = true;
  std::string data;
};

// The detail of a read that failed because the client answered none of the
// server's idle pings (Response::websocket_idle_ping).
inline constexpr std::string_view kNoPong = "the client answered no ping";

struct WsError {
  enum class Kind {
    kClosed,    // the peer closed the socket (normal end)
    kTooLarge,  // a message over the limit; the socket is closed
    kIo,        // the connection failed
  };
  Kind kind = Kind::kIo;
  // For kClosed, who closed ("closed by the client, code 1000"); else the
  // failure.
  std::string detail;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<WsMessage, WsError>> read() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, WsError>> write(std::string_view data,
                                                                                   bool text = true) = 0;
  // Sends a close frame; a later read() reports kClosed.
  [[nodiscard]] virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
};

}  // namespace kavro::http
