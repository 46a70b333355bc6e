#pragma once
// The HTTP/1.1 server: one coroutine per connection on its own strand,
// keep-alive, bodies that stream to the handler, chunked streamed answers
// and websocket upgrades. serve() runs until its stop signal fires, then
// stops accepting, lets open requests finish up to the drain deadline,
// closes idle connections, those with nothing of a request in them (one
// whose request has begun to come has a grace to finish it, and is then
// answered or closed), closes every websocket with 1001 ("going away") and
// cancels its handler shortly after that close, and force-closes what is
// left at the deadline or when its force signal fires.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "http/router.hpp"

namespace kavro::http {

struct ServerOptions {
  // Buffered request bodies of routes without a limit of their own: big
  // enough for JSON calls, small enough that a flood cannot exhaust memory.
  std::size_t default_body_limit = 2 * 1024 * 1024;
  // Request line plus headers; bearer tokens and cookies fit well below.
  std::size_t header_limit = 64 * 1024;
  // Time for a client to send a request head once it has started, and
  // between two pieces of a body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // How long a keep-alive connection may sit between requests.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Time to write one piece of an answer before the client counts as gone.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // After the stop signal: how long open requests may run before their
  // connections are closed.
  std::chrono::milliseconds drain_deadline{std::chrono::seconds(120)};
  // After the stop: how long a client that had begun sending a request
  // head may take to finish it (it is then answered) before its connection
  // closes; and how long a websocket's handler may go on once the closing
  // handshake the stop began has ended (its client answered, or the
  // handshake timed out) before it is cancelled. Nothing that handler does
  // after the close reaches the client; the time lets it end in order (a
  // relay letting go of its upstream) rather than wait on work whose answer
  // has nowhere to go.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
  // Largest websocket message accepted.
  std::size_t websocket_message_max = 16 * 1024 * 1024;
};

struct ServerError {
  std::string message;
};

class Server {
 public:
  // Binds and listens on `host`:`port` (port 0 picks a free one). Fails
  // with "could not resolve to any address" when `host` yields none, or
  // with the system's error text when binding fails.
  [[nodiscard]] static std::expected<Server, ServerError> bind(const boost::asio::any_io_executor& ex,
                                                               std::string_view host, std::uint16_t port,
                                                               ServerOptions options = {});
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  [[nodiscard]] std::uint16_t port() const;
  // The bound address without port ("127.0.0.1", "::1").
  [[nodiscard]] std::string address() const;

  // Serves `app` until `stop` fires and the open connections have ended.
  // `force`, fired after `stop`, cancels and closes every connection still
  // open at once, as the drain deadline does. The Server must outlive the
  // returned operation; a connection still running when the operation is
  // dropped (a drain past its deadline) keeps what it needs of the server
  // until it ends.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ServerError>> serve(Handler app, async::StopSignal stop,
                                                                               async::StopSignal force = {});

  // Open connections right now (tests, metrics).
  [[nodiscard]] std::size_t open_connections() const;

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::http
