#include "http/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "async/notifier.hpp"
#include "async/timer.hpp"
#include "http/client_gone.hpp"
#include "http/detail/await_tuple.hpp"
#include "http/detail/close_on_exec.hpp"
#include "http/websocket.hpp"
#include "log/logger.hpp"

namespace kavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "kavro::http";
// Largest piece of a request body handed to a handler at once: an upload of
// hundreds of MiB then takes hundreds of steps (read, hand on, write to
// disk) rather than thousands, at 1 MiB of memory per connection that is
// sending one.
constexpr std::size_t kBodyPiece = 1024 * 1024;
// First piece of a body without a declared length: most are small requests,
// and each later piece doubles up to kBodyPiece.
constexpr std::size_t kFirstChunkedPiece = 4 * 1024;
// First piece of a long body of declared length, doubling up to kBodyPiece:
// a client that declares much and sends little holds about as much of the
// server's memory as it has sent, not a whole large piece up front.
constexpr std::size_t kFirstDeclaredPiece = 64 * 1024;

using detail::kTuple;

using Strand = asio::strand<asio::any_io_executor>;

struct ServedConnection {
  explicit ServedConnection(Strand s) : strand(std::move(s)) {}
  Strand strand;
  // All below only on `strand`: cancellation_signal::emit and the stream
  // are not thread-safe.
  asio::cancellation_signal cancel;
  beast::tcp_stream* stream = nullptr;
  // The bytes read and not yet taken by a request, while `stream` is set.
  const beast::flat_buffer* buffer = nullptr;
  // The head read under way began with nothing to read.
  bool idle = false;
  // A request head is being read; `head_reads` counts those begun, so a
  // later look can tell the same read from the next.
  bool reading_head = false;
  std::uint64_t head_reads = 0;
  bool stopping = false;
  // Set while the connection is an accepted websocket: starts its closing
  // handshake, saying the server goes away.
  std::function<void()> go_away;
};

// A string of `n` bytes whose contents are about to be overwritten: not
// zeroed first, which for a 1 MiB piece is a pass over memory of its own.
// The size comes from `n`, not the operation's second argument: g++ 12's
// library passes the capacity there, which can be more.
std::string uninitialised_string(std::size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  return s;
}

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                 bhttp::request_parser<bhttp::buffer_body>& parser, std::chrono::milliseconds timeout,
                 bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout), expect_continue_(expect_continue) {
    // A declared length frames the body by itself: its bytes go from the
    // socket straight into the piece the handler gets, without the parser's
    // copy through the connection buffer. Chunked bodies go through the
    // parser, which takes their framing apart.
    if (!parser_.chunked() && !parser_.is_done()) {
      if (auto len = parser_.content_length()) direct_left_ = *len;
    }
    if (finished()) read_whole_.fire();
  }

  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    for (;;) {
      if (failed_) co_return std::unexpected(BodyError{BodyError::Kind::kIo, "request body could not be read"});
      if (finished()) {
        read_whole_.fire();
        co_return std::optional<std::string>{};
      }
      if (expect_continue_) {
        // The client waits for this before it sends the body.
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(timeout_);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (ec) {
          failed_ = true;
          continue;
        }
      }
      if (direct_left_) co_return co_await next_direct();
      std::string piece = uninitialised_string(piece_size());
      parser_.get().body().data = piece.data();
      parser_.get().body().size = piece.size();
      stream_.expires_after(timeout_);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return std::unexpected(BodyError{BodyError::Kind::kIo, ec.message()});
      }
      piece.resize(piece.size() - parser_.get().body().size);
      if (parser_.is_done()) read_whole_.fire();
      if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto len = parser_.content_length();
    if (!len) return std::nullopt;
    return *len;
  }

  bool finished() const override { return direct_left_ ? *direct_left_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  // Fires once the whole body has been read (at once for a request without one).
  [[nodiscard]] const async::StopSignal& read_whole() const { return read_whole_; }

 private:
  // The next piece of a body of declared length: first what the head's
  // read already buffered, then reads from the socket until the piece is
  // full. Never more than is left of the body, so a request pipelined
  // behind it stays unread.
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_direct() {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(*direct_left_, direct_piece_));
    direct_piece_ = std::min(direct_piece_ * 2, kBodyPiece);
    std::string piece = uninitialised_string(size);
    std::size_t filled = asio::buffer_copy(asio::buffer(piece), buffer_.data());
    buffer_.consume(filled);
    while (filled < size) {
      stream_.expires_after(timeout_);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(piece.data() + filled, size - filled), kTuple);
      filled += n;
      if (ec) {
        failed_ = true;
        const auto why = ec == asio::error::eof ? std::string("the client closed before the body ended") : ec.message();
        co_return std::unexpected(BodyError{BodyError::Kind::kIo, why});
      }
    }
    *direct_left_ -= size;
    if (*direct_left_ == 0) read_whole_.fire();
    co_return std::optional<std::string>(std::move(piece));
  }

  // A piece the size of what is left of a declared body (a whole small
  // request in one read), never more than kBodyPiece; pieces of a chunked
  // body start small and grow.
  std::size_t piece_size() {
    if (auto left = parser_.content_length_remaining()) {
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kBodyPiece));
    }
    const std::size_t size = chunked_piece_;
    chunked_piece_ = std::min(chunked_piece_ * 2, kBodyPiece);
    return size;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  std::chrono::milliseconds timeout_;
  async::StopSignal read_whole_;
  bool expect_continue_;
  bool failed_ = false;
  std::size_t chunked_piece_ = kFirstChunkedPiece;
  // Bytes of a declared-length body not yet handed on; unset for a chunked
  // body or one without bytes.
  std::optional<std::uint64_t> direct_left_;
  std::size_t direct_piece_ = kFirstDeclaredPiece;
};

class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, std::chrono::milliseconds timeout) : stream_(stream), timeout_(timeout) {}
  asio::awaitable<bool> write(std::string_view piece) override {
    if (failed_) co_return false;
    if (piece.empty()) co_return true;
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(piece)), kTuple);
    if (ec) failed_ = true;
    co_return !failed_;
  }
  void abort() override { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
};

// The close code and reason of a websocket the server closes as it stops.
constexpr std::uint16_t kGoingAwayCode = 1001;
constexpr std::string_view kGoingAwayReason = "the server is stopping";

class ServerWebSocket final : public WebSocket {
 public:
  explicit ServerWebSocket(websocket::stream<beast::tcp_stream>& ws) : ws_(ws) {}

  asio::awaitable<std::expected<WsMessage, WsError>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    // A read the server's own closing handshake ended (it takes the reading
    // over to wait for the client's answer) is the normal end too.
    if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && close_started_)) {
      co_return std::unexpected(WsError{WsError::Kind::kClosed, closed_detail()});
    }
    if (ec == websocket::error::message_too_big) {
      co_return std::unexpected(WsError{WsError::Kind::kTooLarge, "message too large"});
    }
    if (ec == beast::error::timeout) co_return std::unexpected(WsError{WsError::Kind::kIo, std::string(kNoPong)});
    if (ec) co_return std::unexpected(WsError{WsError::Kind::kIo, ec.message()});
    co_return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<std::expected<void, WsError>> write(std::string_view data, bool text) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    if (ec == websocket::error::closed) co_return std::unexpected(WsError{WsError::Kind::kClosed, "closed"});
    if (ec) co_return std::unexpected(WsError{WsError::Kind::kIo, ec.message()});
    co_return std::expected<void, WsError>{};
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    // One closing handshake per socket: after the server's own, the
    // handler's next read reports the end.
    if (close_started_) co_return;
    close_started_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(why, kTuple);
    (void)ec;
  }

  // Who closed, and the client's code and reason when it was the client.
  [[nodiscard]] std::string closed_detail() const {
    if (close_started_) return "closed by the server";
    const auto& why = ws_.reason();
    std::string out = "closed by the client";
    if (why.code != websocket::close_code::none) out += ", code " + std::to_string(static_cast<unsigned>(why.code));
    if (!why.reason.empty()) out += ", reason `" + std::string(why.reason.data(), why.reason.size()) + "`";
    return out;
  }

  // Starts the closing handshake beside whatever the handler awaits (a
  // websocket takes one close beside a read and a write), so the client
  // hears that the server goes away and the handler's read ends once it
  // answers. On the connection's strand; the stream stays until closed().
  void go_away(const Strand& strand) {
    if (close_started_) return;
    close_started_ = true;
    closing_ = true;
    asio::co_spawn(
        strand,
        [this]() -> asio::awaitable<void> {
          websocket::close_reason why(static_cast<websocket::close_code>(kGoingAwayCode), kGoingAwayReason);
          auto [ec] = co_await ws_.async_close(why, kTuple);
          (void)ec;
        },
        [this](std::exception_ptr) {
          closing_ = false;
          closed_.notify_waiters();
          gone_.fire();
        });
  }

  // Completes `grace` after the closing handshake go_away() began has
  // ended; never when it was not begun. Raced with the handler, so a
  // handler still busy then (waiting on an upstream whose answer has no
  // socket to go to) is cancelled instead of holding the stop.
  asio::awaitable<void> gone_for(std::chrono::milliseconds grace) const {
    co_await gone_.wait();
    co_await async::sleep_for(grace);
  }

  // Until a closing handshake go_away() started has let go of the stream.
  asio::awaitable<void> closed() {
    while (closing_) {
      auto waiter = closed_.prepare();
      if (!closing_) break;
      co_await waiter.wait();
    }
  }

 private:
  websocket::stream<beast::tcp_stream>& ws_;
  bool close_started_ = false;
  bool closing_ = false;
  async::Notifier closed_;
  // Fired once the closing handshake go_away() began has let go of the stream.
  async::StopSignal gone_;
};

void copy_headers(const HeaderMap& from, bhttp::fields& to) {
  for (const auto& [name, value] : from.fields()) {
    if (iequals(name, "connection") || iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    to.insert(name, value);
  }
}

// Why the head of `r` cannot go on the wire, or nothing. Beast writes names
// and values as given, so CR, LF or NUL would end a header line early and
// let the rest pass for a header of its own; and it throws on a field over
// its 16-bit length, outside every handler's error path.
std::optional<std::string> unwritable_head(const Response& r) {
  const auto breaks_line = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  for (const auto& [name, value] : r.headers.fields()) {
    if (std::ranges::any_of(name, breaks_line) || std::ranges::any_of(value, breaks_line)) {
      return fmt::format("header {} holds a line break or NUL", name);
    }
    if (name.size() > kLongestHeaderField || value.size() > kLongestHeaderField) {
      return fmt::format("header {} is {} bytes long", name.substr(0, 64), value.size());
    }
  }
  return std::nullopt;
}

// A HEAD answer tells the length a GET would carry: the body's, unless the
// handler left the body out and declared the length itself.
std::uint64_t head_content_length(const Response& r) {
  if (!r.body.empty()) return r.body.size();
  if (r.shared_body) return r.shared_body->size();
  if (r.file_body) return r.file_body->size;
  const auto declared = r.headers.get("content-length");
  std::uint64_t n = 0;
  if (!declared || declared->empty()) return 0;
  const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
  return ec == std::errc() && end == declared->data() + declared->size() ? n : 0;
}

bool asks_close(const Response& r) {
  auto c = r.headers.get("connection");
  return c && lists_token(*c, "close");
}

// The head of `res` as it goes on the wire.
std::string serialized_head(bhttp::response<bhttp::empty_body>& res) {
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      const auto n = asio::buffer_size(buffers);
      const auto at = out.size();
      out.resize(at + n);
      asio::buffer_copy(asio::buffer(out.data() + at, n), buffers);
      sr.consume(n);
    });
  }
  return out;
}

asio::awaitable<void> until_writable(tcp::socket& socket, boost::system::error_code& out) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  out = ec;
}

// Sends `head`, then the first `body.size` bytes of `body.file` by
// sendfile. MSG_MORE holds the head back until the body's first bytes join
// it, so a small answer still leaves in one packet. False when the client
// is gone, stops taking bytes for `timeout`, or the file ends early (the
// caller then closes the connection, so the cut shows).
asio::awaitable<bool> send_file_answer(tcp::socket& socket, std::string_view head, const FileBody& body,
                                       std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int fd = socket.native_handle();
  const auto wait = [&]() -> asio::awaitable<bool> {
    boost::system::error_code waited;
    if (!co_await async::within(until_writable(socket, waited), timeout)) co_return false;
    co_return !waited;
  };
  while (!head.empty()) {
    const auto n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | (body.size > 0 ? MSG_MORE : 0));
    if (n > 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait()) co_return false;
    } else {
      co_return false;
    }
  }
  off_t offset = 0;
  const auto end = static_cast<off_t>(body.size);
  while (offset < end) {
    // One call moves at most about 2 GiB; the loop takes the rest.
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, off_t{1} << 30));
    const auto n = ::sendfile(fd, body.file.get(), &offset, want);
    if (n > 0) continue;
    if (n == 0) co_return false;  // the file is shorter than the length the head declared
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (!co_await wait()) co_return false;
  }
  co_return true;
}

// Bytes of a next request the client has already sent: in the connection's
// buffer, or still in the socket, where a body of declared length read
// straight from it leaves them.
bool request_waiting(beast::tcp_stream& stream, const beast::flat_buffer& buffer) {
  if (buffer.size() > 0) return true;
  boost::system::error_code ec;
  return stream.socket().available(ec) > 0 && !ec;
}

// Fires `gone` when the client closes its connection, or it breaks, while
// the answer is still being made. It looks only once the request's body is
// read, since until then bytes to read are the body's, and not at all when
// the client has sent more (a pipelined request): that client is there.
// Never completes by itself, so racing it with the handler ends it with the
// handler.
asio::awaitable<void> watch_for_close(tcp::socket& socket, const beast::flat_buffer& buffer,
                                      async::StopSignal read_whole, async::StopSignal gone) {
  co_await read_whole.wait();
  while (buffer.size() == 0) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      gone.fire();
      break;
    }
    // The peek must never block: the socket's synchronous receive would
    // wait on this thread for bytes the client sends only after the answer,
    // and a readiness seen before the body's last read holds no bytes.
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) break;  // the client sent more: it is there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    gone.fire();  // closed (0) or broken
    break;
  }
  co_await async::StopSignal().wait();
}

// Writes `r`; false when the client is gone.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& r, unsigned version, bool head,
                                     bool keep_alive, std::chrono::milliseconds timeout) {
  if (auto fault = unwritable_head(r)) {
    log::error(kLogTarget, "HTTP_RESPONSE_UNWRITABLE", {{"error", *fault}, {"status", std::to_string(r.status)}});
    r = Response::text(500, "internal server error");
  }
  if (!r.stream && !head && r.body.empty() && !r.shared_body && r.file_body) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    copy_headers(r.headers, res.base());
    res.keep_alive(keep_alive);
    res.content_length(r.file_body->size);
    const auto kept = r.file_body;
    co_return co_await send_file_answer(stream.socket(), serialized_head(res), *kept, timeout);
  }
  if (!r.stream && !head && r.body.empty() && r.shared_body) {
    bhttp::response<bhttp::span_body<const char>> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    copy_headers(r.headers, res.base());
    res.keep_alive(keep_alive);
    const auto kept = r.shared_body;
    res.body() = {kept->data(), kept->size()};
    res.prepare_payload();
    stream.expires_after(timeout);
    bhttp::response_serializer<bhttp::span_body<const char>> sr(res);
    auto [ec, n] = co_await bhttp::async_write(stream, sr, kTuple);
    co_return !ec;
  }
  if (!r.stream || head) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    copy_headers(r.headers, res.base());
    res.keep_alive(keep_alive);
    if (head) {
      if (!r.stream) res.content_length(head_content_length(r));
    } else {
      res.body() = std::move(r.body);
      res.prepare_payload();
    }
    stream.expires_after(timeout);
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (head) {
      auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, sr, kTuple);
    co_return !ec;
  }
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  copy_headers(r.headers, res.base());
  res.keep_alive(keep_alive);
  res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  stream.expires_after(timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  ChunkWriter writer(stream, timeout);
  co_await r.stream(writer);
  if (writer.failed()) co_return false;
  stream.expires_after(timeout);
  auto [ec2, n2] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kTuple);
  co_return !ec2;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, ServerOptions o) : ex(std::move(e)), options(o), acceptor(ex) {}
  asio::any_io_executor ex;
  ServerOptions options;
  tcp::acceptor acceptor;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<ServedConnection>> connections;
  async::Notifier changed;

  void forget(const std::shared_ptr<ServedConnection>& c) {
    {
      std::lock_guard lock(mutex);
      connections.erase(c);
    }
    changed.notify_waiters();
  }

  // Each connection: read a head, run the app, write the answer, repeat
  // while keep-alive holds and the server is not stopping.
  // `self` keeps the server's state while the connection runs, which may be
  // after the serving operation was dropped.
  asio::awaitable<void> run_connection(std::shared_ptr<Impl> self, tcp::socket socket,
                                       std::shared_ptr<ServedConnection> conn, std::shared_ptr<Handler> app) {
    (void)self;
    // Streamed answers go out in several small writes (head, chunks, end);
    // with Nagle on, each would wait for the client's delayed ACK.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    detail::set_close_on_exec(socket.native_handle());
    beast::tcp_stream stream(std::move(socket));
    conn->stream = &stream;
    beast::flat_buffer buffer;
    conn->buffer = &buffer;
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string();
    }
    bool first = true;
    // The last answer went out before its request's body was all read.
    bool body_left = false;
    for (;;) {
      // Once stopping, a request the client has already sent (pipelined
      // behind the last one) still gets an answer, so it learns to retry
      // elsewhere instead of seeing the connection drop.
      if (conn->stopping && !request_waiting(stream, buffer)) break;
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      // Limits are per route and enforced while the body is read.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      stream.expires_after(first ? options.read_timeout : options.idle_timeout);
      first = false;
      // Bytes already buffered are a request the client sent: a stopping
      // server that closed this socket now would leave it unanswered. Bytes
      // may come while the read waits; a stop looks again.
      conn->idle = !request_waiting(stream, buffer);
      conn->reading_head = true;
      ++conn->head_reads;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      conn->idle = false;
      conn->reading_head = false;
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          auto r = Response::text(431, "request header fields too large");
          co_await write_response(stream, r, 11, false, false, options.write_timeout);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          auto r = Response::text(400, "malformed request");
          co_await write_response(stream, r, 11, false, false, options.write_timeout);
        }
        break;
      }
      auto& head = parser.get();
      HeaderMap headers;
      for (const auto& f : head) headers.add(f.name_string(), f.value());
      const bool expect_continue = [&] {
        auto e = headers.get("expect");
        return e && iequals(*e, "100-continue");
      }();
      auto body = std::make_unique<ConnectionBody>(stream, buffer, parser, options.read_timeout, expect_continue);
      ConnectionBody* body_view = body.get();
      Request req(std::string(head.method_string()), std::string(head.target()), std::move(headers), std::move(body));
      req.set_remote_address(remote);
      req.set_body_limit(options.default_body_limit);
      const bool is_head = req.method() == "HEAD";

      Response res;
      auto answer = [&]() -> asio::awaitable<void> {
        try {
          res = co_await (*app)(req);
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          log::error(kLogTarget, "HTTP_HANDLER_FAILED", {{"error", e.what()}, {"path", req.original_path()}});
          res = Response::text(500, "internal server error");
        } catch (const std::exception& e) {
          log::error(kLogTarget, "HTTP_HANDLER_FAILED", {{"error", e.what()}, {"path", req.original_path()}});
          res = Response::text(500, "internal server error");
        }
      };
      if (req.is_websocket_upgrade()) {
        // The handshake and the frames after it read this socket.
        co_await answer();
      } else {
        const async::StopSignal gone;
        req.extensions().insert(ClientGone{gone});
        co_await (answer() || watch_for_close(stream.socket(), buffer, body_view->read_whole(), gone));
      }

      if (res.upgrade) {
        if (!req.is_websocket_upgrade()) {
          res = Response::text(400, "expected a websocket upgrade");
        } else {
          websocket::stream<beast::tcp_stream> ws(std::move(stream));
          conn->stream = &ws.next_layer();
          ws.next_layer().expires_never();
          auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
          if (res.websocket_idle_ping.count() > 0) {
            timeouts.idle_timeout = 2 * res.websocket_idle_ping;
            timeouts.keep_alive_pings = true;
          }
          ws.set_option(timeouts);
          ws.read_message_max(res.websocket_message_max != 0 ? res.websocket_message_max
                                                             : options.websocket_message_max);
          // The handler's headers (a chosen subprotocol) go on the 101 answer.
          if (!res.headers.fields().empty()) {
            ws.set_option(
                websocket::stream_base::decorator([fields = res.headers.fields()](websocket::response_type& answer) {
                  for (const auto& [name, value] : fields) answer.set(name, value);
                }));
          }
          // A websocket client waits for the 101 before it sends frames, so
          // nothing of the socket is left in `buffer` here.
          auto [aec] = co_await ws.async_accept(head, kTuple);
          if (!aec) {
            ServerWebSocket socket(ws);
            conn->go_away = [&socket, strand = conn->strand] { socket.go_away(strand); };
            // A stop that came during the handshake found no socket to close.
            if (conn->stopping) conn->go_away();
            // The closing handshake borrows the stream, so it is waited for
            // on every way out, the cancellation at the drain deadline (which
            // closed the socket, so the wait is short) among them.
            std::exception_ptr thrown;
            try {
              auto handling = res.upgrade(socket);
              auto gone = socket.gone_for(options.stop_grace);
              auto bounded = std::move(handling) || std::move(gone);
              co_await std::move(bounded);
            } catch (...) {
              thrown = std::current_exception();
            }
            conn->go_away = nullptr;
            if (thrown) {
              co_await asio::this_coro::reset_cancellation_state(
                  [](asio::cancellation_type) { return asio::cancellation_type::none; });
            }
            co_await socket.closed();
            if (thrown) std::rethrow_exception(thrown);
          }
          conn->stream = nullptr;
          co_return;
        }
      }

      const bool body_done = body_view->finished() && !body_view->failed();
      const bool keep_alive =
          parser.keep_alive() && body_done && !asks_close(res) && (!conn->stopping || request_waiting(stream, buffer));
      if (!co_await write_response(stream, res, head.version(), is_head, keep_alive, options.write_timeout)) break;
      body_left = !body_done;
      if (!keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (body_left) co_await let_the_body_go(stream);
    conn->stream = nullptr;
  }

  // An answer given before the request's body was read (a refused upload)
  // is followed by the rest of that body. A socket closed with bytes unread
  // answers them with a reset, which can take the answer with it before the
  // client reads it: so what still comes is read and let go of, until the
  // client closes or stops sending for a while, before the socket closes.
  static asio::awaitable<void> let_the_body_go(beast::tcp_stream& stream) {
    constexpr auto kQuiet = std::chrono::seconds(5);
    constexpr auto kAtMost = std::chrono::seconds(30);
    const auto until = std::chrono::steady_clock::now() + kAtMost;
    std::array<char, 65536> scratch{};
    while (std::chrono::steady_clock::now() < until) {
      stream.expires_after(
          std::min<std::chrono::steady_clock::duration>(kQuiet, until - std::chrono::steady_clock::now()));
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
    }
    stream.expires_never();
  }

  void start_connection(tcp::socket socket, Strand strand, const std::shared_ptr<Handler>& app) {
    auto conn = std::make_shared<ServedConnection>(strand);
    {
      std::lock_guard lock(mutex);
      connections.insert(conn);
    }
    asio::co_spawn(
        strand, run_connection(shared_from_this(), std::move(socket), conn, app),
        asio::bind_cancellation_slot(conn->cancel.slot(), [self = shared_from_this(), conn](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const boost::system::system_error& err) {
              if (err.code() != asio::error::operation_aborted) {
                log::error(kLogTarget, "HTTP_CONNECTION_FAILED", {{"error", err.what()}});
              }
            } catch (const std::exception& err) {
              log::error(kLogTarget, "HTTP_CONNECTION_FAILED", {{"error", err.what()}});
            }
          }
          self->forget(conn);
        }));
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Handler> app) {
    for (;;) {
      auto strand = asio::make_strand(ex);
      auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        log::warn(kLogTarget, "HTTP_ACCEPT_FAILED", {{"error", ec.message()}});
        co_await async::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      start_connection(std::move(socket), strand, app);
    }
  }

  template <class F>
  void for_each_connection(F f) {
    std::vector<std::shared_ptr<ServedConnection>> all;
    {
      std::lock_guard lock(mutex);
      all.assign(connections.begin(), connections.end());
    }
    for (auto& c : all) asio::post(c->strand, [c, f] { f(c); });
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, ServerError> Server::bind(const asio::any_io_executor& ex, std::string_view host,
                                                std::uint16_t port, ServerOptions options) {
  auto impl = std::make_shared<Impl>(ex, options);
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::unexpected(ServerError{"could not resolve to any address"});
  std::string last_error;
  for (const auto& r : results) {
    tcp::acceptor acceptor(ex);
    acceptor.open(r.endpoint().protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    detail::set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(r.endpoint(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    impl->acceptor = std::move(acceptor);
    return Server(std::move(impl));
  }
  return std::unexpected(ServerError{last_error});
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Server::address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

asio::awaitable<std::expected<void, ServerError>> Server::serve(Handler app, async::StopSignal stop,
                                                                async::StopSignal force) {
  Impl* impl = impl_.get();
  // The wait below wakes on every connection's end and on the force; the
  // callback holds the notifier's state, not the server, which may be gone
  // by the time a late force fires.
  force.on_fire([changed = impl->changed]() mutable { changed.notify_waiters(); });
  auto shared_app = std::make_shared<Handler>(std::move(app));
  co_await (impl->accept_loop(shared_app) || stop.wait());
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);

  // Idle keep-alive connections close now, websockets begin their closing
  // handshake (a socket that lasts as long as its page would hold the stop
  // to the deadline); busy requests finish.
  // A head only partly sent when the stop came (its client slow, or gone
  // without closing) has the grace to be finished and then answered; after
  // it the connection closes, so it holds the stop no longer.
  const auto grace = impl->options.stop_grace;
  // A connection counts as idle only with nothing of a request in it at
  // the stop: a head begun since its read began (in the buffer), or bytes
  // come and not yet read (in the socket), are a request on its way.
  impl->for_each_connection([grace](const std::shared_ptr<ServedConnection>& c) {
    c->stopping = true;
    if (c->idle && c->stream && !request_waiting(*c->stream, *c->buffer)) {
      boost::system::error_code ec;
      c->stream->socket().close(ec);
    } else if (c->reading_head) {
      auto timer = std::make_shared<asio::steady_timer>(c->strand, grace);
      timer->async_wait([timer, held = std::weak_ptr(c), read = c->head_reads](boost::system::error_code) {
        const auto conn = held.lock();
        if (!conn || !conn->reading_head || conn->head_reads != read || !conn->stream) return;
        boost::system::error_code ec;
        conn->stream->socket().close(ec);
      });
    }
    if (c->go_away) c->go_away();
  });

  const auto deadline = std::chrono::steady_clock::now() + impl->options.drain_deadline;
  bool forced = false;
  for (;;) {
    auto waiter = impl->changed.prepare();
    if (open_connections() == 0) break;
    if (forced) {
      co_await waiter.wait();
      continue;
    }
    if (!force.fired()) {
      auto waiting = async::before(waiter.wait(), deadline);
      const bool woke = co_await std::move(waiting);
      if (woke && !force.fired()) continue;
    }
    forced = true;
    log::warn(kLogTarget, "HTTP_DRAIN_DEADLINE", {{"open", std::to_string(open_connections())}});
    impl->for_each_connection([](const std::shared_ptr<ServedConnection>& c) {
      c->cancel.emit(asio::cancellation_type::terminal);
      if (c->stream) {
        boost::system::error_code ec;
        c->stream->socket().close(ec);
      }
    });
  }
  co_return std::expected<void, ServerError>{};
}

}  // namespace kavro::http
