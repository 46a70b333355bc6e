/*
 * Adapts a server websocket to the channel's frame source and sink. Binary messages pass through;
 * the first text message or read error ends the source for good and fixes the reason it reports.
 */
#include "db/browser_frames.hpp"

#include "http/websocket.hpp"

namespace kavro::db {

namespace {

std::string ended_why(const std::expected<http::WsMessage, http::WsError>& message) {
  // next() calls this only for a failed read or a text message, so a message that is present must
  // be text.
  if (message) return "the web app sent a text message";
  const auto& error = message.error();
  switch (error.kind) {
    case http::WsError::Kind::kClosed:
      return "the web app's socket was " + error.detail;
    case http::WsError::Kind::kTooLarge:
      return "the web app sent a message over the channel's limit";
    case http::WsError::Kind::kIo:
      break;
  }
  if (error.detail == http::kNoPong) return "the web app answered none of the channel's websocket pings";
  return "the web app's socket failed: " + error.detail;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> WebSocketFrameSource::next() {
  // Later pulls neither touch the socket nor replace the recorded reason.
  if (ended_) co_return std::nullopt;
  auto message = co_await socket_.read();
  if (!message || message->text) {
    ended_ = true;
    end_reason_ = ended_why(message);
    co_return std::nullopt;
  }
  co_return std::move(message->data);
}

boost::asio::awaitable<bool> WebSocketFrameSink::send(std::string frame) {
  // The frame is held by value in this coroutine, so it lives until the write is done.
  auto sent = co_await socket_.write(frame, false);
  co_return sent.has_value();
}

boost::asio::awaitable<void> BrowserFrameSink::close(std::uint16_t, std::string_view) { co_return; }

boost::asio::awaitable<void> WebSocketFrameSink::close(std::uint16_t code, std::string_view reason) {
  co_await socket_.close(code, reason);
}

}  // namespace kavro::db
