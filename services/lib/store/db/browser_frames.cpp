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

}  // namespace kavro::db
