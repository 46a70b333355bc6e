/*
 * Runs a websocket client connection whose incoming messages flow through a bounded queue.
 * connect() splits the URL, resolves, connects, shakes hands and then starts pump() as a detached
 * coroutine, which is the stream's one reader. pump() pushes messages and finally one end record
 * into the shared Impl, while try_read() takes them out and frees room for more. Two notifiers
 * link the sides: one tells callers that something arrived, the other tells pump() that a slot is
 * free. Writes and pings go straight to the stream.
 */
#include "ws/ws_client.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "async/notifier.hpp"
#include "http/detail/close_on_exec.hpp"
#include "text/utf8.hpp"

namespace kavro::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so failures become ordinary return values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  std::string host;  // as resolved (IPv6 without brackets)
  std::string port;
  // The authority as written, brackets and port included; it goes into the handshake's Host header
  // and into error messages.
  std::string host_header;
  std::string path;
};

std::expected<Target, std::string> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected(fmt::format("URL scheme is not ws://: `{}`", url));
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() != '/') t.path.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("URL has no usable host: `{}`", url));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("URL has no usable host: `{}`", url));
    // close is an index into the authority and the host starts at 1, so the length is close - 1:
    // for `[::1]` close is 4 and three characters remain.
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(fmt::format("URL has no usable host: `{}`", url));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(fmt::format("URL has no usable host: `{}`", url));
  // Digits only, so a service name never reaches the resolver as a port. An empty port, also from
  // a trailing colon, passes and becomes 80 below.
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)) {
    return std::unexpected(fmt::format("URL has an invalid port: `{}`", url));
  }
  t.host = std::string(host);
  t.port = port.empty() ? "80" : std::string(port);
  t.host_header = std::string(authority);
  return t;
}

// Plain ticks fit a lock-free style atomic integer; last_inbound() turns them back into a time
// point of the same clock.
std::int64_t now_ticks() { return WsClient::Clock::now().time_since_epoch().count(); }

}  // namespace

std::string close_text(const std::optional<CloseInfo>& close) {
  if (!close) return "None";
  return fmt::format("code {}, reason `{}`", close->code, close->reason);
}

// Shared by the client and pump(). The mutex guards queue, end and dropped; read_ahead is fixed
// before pump() starts, and last_inbound is atomic so that it can be read without the lock.
struct WsClient::Impl {
  explicit Impl(const asio::any_io_executor& ex) : ws(ex) {}

  websocket::stream<beast::tcp_stream> ws;
  std::mutex mutex;
  // In arrival order; an end is always the last item, since pump() returns after pushing one.
  std::deque<std::expected<WsMessage, WsEnd>> queue;
  std::optional<WsEnd> end;  // kept once taken, for later reads
  bool dropped = false;
  std::size_t read_ahead = 8;
  async::Notifier arrived;
  async::Notifier space;
  std::atomic<std::int64_t> last_inbound{0};

  // Does not check the limit itself: pump() waits for room before each read and pushes once per
  // read, so the queue stays within read_ahead.
  void push(std::expected<WsMessage, WsEnd> item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    arrived.notify_one();
  }
  // Also true once dropped, so that a pump() waiting for space leaves its loop and reaches the
  // dropped check.
  bool has_room() {
    std::lock_guard lock(mutex);
    return dropped || queue.size() < read_ahead;
  }
};

// The reader: takes messages off the socket into the queue until the stream
// ends or the client is dropped. It holds the state alive while a read is
// pending, so dropping the client only has to close the socket.
asio::awaitable<void> WsClient::pump(std::shared_ptr<Impl> impl) {
  for (;;) {
    while (!impl->has_room()) {
      // The waiter is prepared before the second check, so a slot freed between that check and the
      // wait still wakes it.
      auto waiter = impl->space.prepare();
      if (impl->has_room()) break;
      co_await waiter.wait();
    }
    {
      std::lock_guard lock(impl->mutex);
      if (impl->dropped) co_return;
    }
    // A fresh buffer per message, because async_read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl->ws.async_read(buffer, kTuple);
    (void)n;
    if (!ec) {
      impl->last_inbound.store(now_ticks());
      WsMessage message{impl->ws.got_text(), beast::buffers_to_string(buffer.data())};
      // Beast checks a text message's last character only when its final
      // frame carries a payload: one whose earlier frame ends inside a
      // character and whose final frame is empty reaches here. Such a
      // message fails the connection, as Beast fails any other.
      if (message.text && !text::is_valid_utf8(message.data)) {
        WsEnd end;
        end.kind = WsEnd::Kind::kError;
        end.error = beast::error_code(websocket::error::bad_frame_payload).message();
        impl->push(std::unexpected(std::move(end)));
        // The end is queued before the socket closes and no further read starts, so the caller
        // sees this error rather than an aborted read.
        boost::system::error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().close(ignored);
        co_return;
      }
      impl->push(std::move(message));
      continue;
    }
    WsEnd end;
    if (ec == websocket::error::closed) {
      impl->last_inbound.store(now_ticks());
      end.kind = WsEnd::Kind::kClosed;
      const auto& reason = impl->ws.reason();
      // A close frame may carry no code; close then stays empty and close_text() gives "None".
      if (reason.code != websocket::close_code::none || !reason.reason.empty()) {
        end.close =
            CloseInfo{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
      }
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      // Nobody cancels the reader but a dropped client (which reads no
      // more); an abort otherwise means the stream already failed or ended
      // through another operation, which reports its own error if it had one.
      // A peer that closes while a frame of ours (a ping, a request) is still
      // unread in its socket resets the connection instead of ending it:
      // the same end of stream, told apart only by timing.
      end.kind = WsEnd::Kind::kEof;
    } else {
      end.kind = WsEnd::Kind::kError;
      end.error = ec.message();
    }
    impl->push(std::unexpected(std::move(end)));
    co_return;
  }
}

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    // The local takes over the old connection and its destructor drops it. Without the self check,
    // assigning a client to itself would close its own connection.
    WsClient dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WsClient::~WsClient() {
  // A moved-from client holds no state and has nothing to close.
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->dropped = true;
  }
  // pump() can be suspended in two places: this wakes it from waiting for space, and closing the
  // socket ends a pending read. dropped must be set first, or the woken loop could wait again.
  impl_->space.notify_one();
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

asio::awaitable<std::expected<WsClient, std::string>> WsClient::connect(std::string_view url, WsClientOptions options) {
  auto target = parse_ws_url(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(target->host, target->port, kTuple);
  if (rec) co_return std::unexpected(fmt::format("could not resolve {}: {}", target->host, rec.message()));

  auto impl = std::make_shared<Impl>(ex);
  // With zero, has_room() would never be true and nothing would ever be read.
  impl->read_ahead = options.read_ahead == 0 ? 1 : options.read_ahead;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  // Timeouts are left to the websocket stream's own option, set below; the two timers should not
  // run together.
  lowest.expires_never();
  auto [cec, ep] = co_await lowest.async_connect(results, kTuple);
  (void)ep;
  if (cec) co_return std::unexpected(fmt::format("could not connect to {}: {}", target->host_header, cec.message()));
  http::detail::set_close_on_exec(lowest.socket().native_handle());

  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  if (!options.subprotocol.empty()) {
    // The stream keeps the decorator, so it captures its own copy of the name.
    impl->ws.set_option(websocket::stream_base::decorator([proto = options.subprotocol](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, proto);
    }));
  }
  impl->ws.read_message_max(options.message_max);
  impl->ws.write_buffer_bytes(options.write_buffer_bytes);
  impl->ws.auto_fragment(true);
  // A raw pointer, since the callback is stored inside the stream that Impl owns: a shared pointer
  // would be a cycle and keep Impl alive for good.
  auto* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type, beast::string_view) { raw->last_inbound.store(now_ticks()); });
  auto [hec] = co_await impl->ws.async_handshake(target->host_header, target->path, kTuple);
  if (hec) co_return std::unexpected(fmt::format("handshake with {} failed: {}", target->host_header, hec.message()));
  // Counts the handshake answer as the first arrival, so last_inbound() is meaningful before any
  // frame comes.
  impl->last_inbound.store(now_ticks());

  // Started only after the handshake, so the two never read at once. pump() gets its own
  // reference, taken before impl is moved into the client.
  asio::co_spawn(ex, pump(impl), asio::detached);
  co_return WsClient(std::move(impl));
}

std::optional<std::expected<WsMessage, WsEnd>> WsClient::try_read() {
  std::optional<std::expected<WsMessage, WsEnd>> out;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->queue.empty()) {
      out.emplace(std::move(impl_->queue.front()));
      impl_->queue.pop_front();
      // Copied, not moved, as out still returns it. With a message and an end queued, the first
      // call gives the message, the second the end from the queue, and later ones the stored copy.
      if (!out->has_value()) impl_->end = out->error();
    } else if (impl_->end) {
      out.emplace(std::unexpected(*impl_->end));
    }
  }
  if (out) impl_->space.notify_one();
  return out;
}

asio::awaitable<void> WsClient::wait_ready() {
  for (;;) {
    auto waiter = impl_->arrived.prepare();
    {
      std::lock_guard lock(impl_->mutex);
      if (!impl_->queue.empty() || impl_->end) {
        // Leave the wake-up for the next waiter: nothing was taken.
        impl_->arrived.notify_one();
        co_return;
      }
    }
    co_await waiter.wait();
  }
}

asio::awaitable<std::expected<WsMessage, WsEnd>> WsClient::read() {
  for (;;) {
    // Prepared before looking at the queue, so a push in between is not missed. Nothing suspends
    // between taking a message and returning it, which is why cancelling the wait loses none.
    auto waiter = impl_->arrived.prepare();
    if (auto got = try_read()) co_return std::move(*got);
    co_await waiter.wait();
  }
}

// The bytes are not copied here, so the caller must keep them alive until the write completes.
asio::awaitable<std::expected<void, std::string>> WsClient::write(std::string_view data, bool text) {
  impl_->ws.text(text);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Success means only that the ping was sent; the pong shows in last_inbound() once pump()'s read
// meets it.
asio::awaitable<std::expected<void, std::string>> WsClient::ping() {
  // Named: g++ 12 miscompiles braced temporaries inside co_await operands.
  const websocket::ping_data empty;
  auto [ec] = co_await impl_->ws.async_ping(empty, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

WsClient::Clock::time_point WsClient::last_inbound() const {
  return Clock::time_point(Clock::duration(impl_->last_inbound.load()));
}

}  // namespace kavro::ws
