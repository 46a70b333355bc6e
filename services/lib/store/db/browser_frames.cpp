#include "db/browser_frames.hpp"

#include "http/websocket.hpp"

namespace kavro::db {

boost::asio::awaitable<std::optional<std::string>> WebSocketFrameSource::next() {
  if (ended_) co_return std::nullopt;
  auto message = co_await socket_.read();
  if (!message || message->text) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(message->data);
}

boost::asio::awaitable<bool> WebSocketFrameSink::send(std::string frame) {
  auto sent = co_await socket_.write(frame, false);
  co_return sent.has_value();
}

boost::asio::awaitable<void> BrowserFrameSink::close(std::uint16_t, std::string_view) { co_return; }

boost::asio::awaitable<void> WebSocketFrameSink::close(std::uint16_t code, std::string_view reason) {
  co_await socket_.close(code, reason);
}

}  // namespace kavro::db
