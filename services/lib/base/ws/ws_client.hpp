#pragma once
// The websocket client of the database's live connections: plain ws:// URLs,
// an optional sub-protocol, a cap on message (and so frame) size. Incoming
// messages are read ahead by a reader of the client's own, so a wait in
// read() may be cancelled (raced against timers) without losing a message.
// Beast stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kavro::ws {

struct WsClientOptions {
  // Sent as Sec-WebSocket-Protocol when not empty.
  std::string subprotocol;
  // Largest message accepted; a frame can be no larger than its message.
  std::size_t message_max = 16 * 1024 * 1024;
  // Outgoing messages larger than this are split into frames.
  std::size_t write_buffer_bytes = 128 * 1024;
  // Messages the reader takes off the socket before the caller asks; it
  // then waits, so a slow caller holds back the peer instead of growing memory.
  std::size_t read_ahead = 8;
};

struct WsMessage {
  bool text = false;
  std::string data;
};

struct CloseInfo {
  std::uint16_t code = 0;
  std::string reason;
};

// How the stream of messages ended.
struct WsEnd {
  enum class Kind {
    kClosed,  // the peer sent a close frame (answered by the client)
    kEof,     // the connection ended (or was reset) without a close frame
    kError,   // a read failed (a message over the limit, or a text that is not UTF-8, included)
  };
  Kind kind = Kind::kError;
  std::optional<CloseInfo> close;  // kClosed: code and reason when the frame had them
  std::string error;               // kError: what failed
};

// "None" when the close frame had no code, else "code {code}, reason `{reason}`".
[[nodiscard]] std::string close_text(const std::optional<CloseInfo>& close);

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves, connects and performs the handshake to `url` (ws://host[:port]/path);
  // no time limit of its own. Fails with the failed step's message. The
  // client must then be used from the executor of the calling coroutine.
  [[nodiscard]] static boost::asio::awaitable<std::expected<WsClient, std::string>> connect(std::string_view url,
                                                                                            WsClientOptions options);

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  // Drops the connection without a closing handshake.
  ~WsClient();

  // The next data message, or how the stream ended (repeated on every later
  // call). Ping and pong frames are answered and skipped. Safe to cancel.
  [[nodiscard]] boost::asio::awaitable<std::expected<WsMessage, WsEnd>> read();
  // A message already received, without waiting.
  [[nodiscard]] std::optional<std::expected<WsMessage, WsEnd>> try_read();
  // Completes once try_read() has something, taking nothing itself: racing
  // it against other events can never drop a message. Safe to cancel.
  [[nodiscard]] boost::asio::awaitable<void> wait_ready();

  // One message; one write or ping at a time. Not safe to cancel: a
  // cancelled write leaves the connection unusable.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view data, bool text);
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> ping();

  // When the last frame of any kind (control frames included) arrived.
  [[nodiscard]] Clock::time_point last_inbound() const;

 private:
  struct Impl;
  explicit WsClient(std::shared_ptr<Impl> impl);
  // The reader of incoming messages; see the .cpp.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::ws
