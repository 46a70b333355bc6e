#pragma once
// The two halves of a web app's websocket as the record live channel sees
// them: a source of binary messages and a sink that sends binary messages.
// The web app endpoint adapts its socket into these; adapters over the HTTP
// server's websocket are here too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kavro::http {
class WebSocket;
}

namespace kavro::db {

class BrowserFrameSource {
 public:
  virtual ~BrowserFrameSource() = default;
  // The payload of the web app's next binary message; nothing at the end (a
  // text or close message, a read error, the end of the stream). Ping and
  // pong are skipped. Not pulled again after the end. The channel cancels a
  // pending pull when it ends, so next() must end on cancellation.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Why the source ended, once next() gave the end: for the channel's log.
  [[nodiscard]] virtual std::string end_reason() const { return "the web app's socket ended"; }
};

class BrowserFrameSink {
 public:
  virtual ~BrowserFrameSink() = default;
  // Sends `frame` as one binary message and flushes; false on a failure.
  [[nodiscard]] virtual boost::asio::awaitable<bool> send(std::string frame) = 0;
  // Starts the closing handshake with `code` and `reason`, beside a pull of
  // the source that may be waiting (which then ends). The channel sends a
  // close message only when the credential it was opened with no longer
  // stands; a sink with no close of its own sends none.
  [[nodiscard]] virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason);
};

// Over an accepted server websocket; `socket` must outlive the adapter.
class WebSocketFrameSource final : public BrowserFrameSource {
 public:
  explicit WebSocketFrameSource(http::WebSocket& socket) : socket_(socket) {}
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> next() override;
  [[nodiscard]] std::string end_reason() const override { return end_reason_; }

 private:
  http::WebSocket& socket_;
  bool ended_ = false;
  std::string end_reason_;
};

class WebSocketFrameSink final : public BrowserFrameSink {
 public:
  explicit WebSocketFrameSink(http::WebSocket& socket) : socket_(socket) {}
  [[nodiscard]] boost::asio::awaitable<bool> send(std::string frame) override;
  [[nodiscard]] boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override;

 private:
  http::WebSocket& socket_;
};

}  // namespace kavro::db
