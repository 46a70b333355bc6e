/*
 * Sends HTTP/1.1 requests over plain or TLS connections and keeps reusable connections in a pool
 * keyed by origin. HttpClient::send builds the request, takes an idle connection or opens one,
 * runs one exchange, and then returns the connection to the pool or closes it. The pool and the
 * open counter are shared state behind one mutex, which is released before network work starts. A
 * deadline fixed at the start of send is handed to the connect and exchange steps, and failures
 * come back as HttpError values.
 */
#include "http/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "url/url.hpp"

namespace kavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Makes each await return its error code as a value in a tuple, so network failures are handled by
// branches and not by exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Headers of an answer beyond this are refused; database and API answers
// carry a handful of short headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One connection to a server. Exactly one of plain and tls is set by connect, according to the
// origin.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  // Belongs to the connection and not to one exchange, since a read may pull in more bytes than
  // the parser consumes.
  beast::flat_buffer buffer;
  // The execution context the socket was created on. Its asynchronous work completes there, so the
  // pool hands it only to callers on the same context.
  const asio::execution_context* context = nullptr;
  SteadyClock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void close() {
    // Errors are ignored because the peer may already have closed its side, and the socket is
    // being given up either way.
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  // False when the server closed the idle connection or sent bytes nobody
  // asked for; checked without blocking before a pooled connection is reused.
  bool looks_alive() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    char byte;
    // MSG_PEEK leaves any byte in place. A result of 0 means the peer closed, 1 means unrequested
    // data, and -1 with EAGAIN means open and quiet, the one state fit for reuse.
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

std::string pool_key(const HttpOrigin& o) { return fmt::format("{}|{}|{}", o.tls ? 's' : 'p', o.host, o.port); }

HttpError make_error(HttpErrc kind, std::string message) { return HttpError{kind, std::move(message)}; }

struct Exchange {
  beast::error_code ec;
  bool writing = false;   // failed while sending
  bool got_some = false;  // some of the answer had arrived
  bhttp::response<bhttp::string_body> response;
};

// Writes the request and reads one whole answer. It neither closes nor pools the connection; send
// decides that from the returned Exchange.
template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, Connection& c, const bhttp::request<bhttp::string_body>& req,
                                   std::size_t body_limit, SteadyClock::time_point deadline) {
  Exchange out;
  // An absolute time, so writing and reading share what is left of the deadline and do not get a
  // full timeout each.
  c.lowest().expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) {
    out.ec = wec;
    out.writing = true;
    co_return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Both limits must be set before the read starts, because the parser enforces them as bytes
  // arrive.
  parser.body_limit(body_limit);
  parser.header_limit(kHeaderLimit);
  auto [rec, rn] = co_await bhttp::async_read(stream, c.buffer, parser, kTuple);
  (void)rn;
  // Recorded before the error check, since a failed read needs it to decide whether a retry is
  // allowed.
  out.got_some = parser.got_some();
  if (rec) {
    out.ec = rec;
    co_return out;
  }
  out.response = parser.release();
  co_return out;
}

bool is_cancel(const beast::error_code& ec) { return ec == asio::error::operation_aborted; }

// A reused connection that failed before any answer arrived was most likely
// closed by the server while idle; the request can go out again on a new one.
bool stale_connection_failure(const Exchange& x) {
  // Once part of an answer has arrived the server has acted on the request, so it is not repeated.
  // Cancellation and timeout are final too: the caller gave up or the time is spent.
  if (x.got_some || is_cancel(x.ec) || x.ec == beast::error::timeout) return false;
  return x.writing || x.ec == bhttp::error::end_of_stream || x.ec == asio::error::eof ||
         x.ec == asio::error::connection_reset || x.ec == asio::error::broken_pipe;
}

}  // namespace

// State shared by the client and its running sends. The mutex guards idle and opened; options and
// tls_context are set up in the constructor and only used afterwards.
struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(o), tls_context(asio::ssl::context::tls_client) {
    // The system trust store (OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR).
    tls_context.set_default_verify_paths();
    tls_context.set_verify_mode(asio::ssl::verify_peer);
    tls_context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                            asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  }

  HttpClientOptions options;
  asio::ssl::context tls_context;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
  std::size_t opened = 0;

  // Returns the newest idle connection for this key and context, or null. Liveness is not checked
  // here; send does that.
  std::unique_ptr<Connection> take(const std::string& key, const asio::execution_context* context) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& q = it->second;
      const auto now = SteadyClock::now();
      // put appends at the back, so the longest idle connections gather at the front and the loop
      // can stop at the first one still within the timeout.
      while (!q.empty() && now - q.front()->idle_since > options.idle_timeout) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
      }
      // Most recently used first: it is the least likely to have been closed.
      for (auto rit = q.rbegin(); rit != q.rend(); ++rit) {
        if ((*rit)->context == context) {
          found = std::move(*rit);
          // A reverse iterator's base() is one past its element, hence the next(). With three
          // entries and rit on the last, rit.base() is end() while next(rit).base() is index 2.
          // The erase invalidates rit, so the loop must break.
          q.erase(std::next(rit).base());
          break;
        }
      }
    }
    for (auto& c : expired) c->close();  // outside the lock
    return found;
  }

  void put(const std::string& key, std::unique_ptr<Connection> c) {
    c->idle_since = SteadyClock::now();
    // Holds the evicted connection until the lock is released, so closing a socket does not block
    // other users of the pool.
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex);
      auto& q = idle[key];
      // At the limit the oldest entry makes room, because the newest is the likeliest to be alive
      // at the next take.
      if (q.size() >= options.max_idle_per_host) {
        dropped = std::move(q.front());
        q.pop_front();
      }
      q.push_back(std::move(c));
    }
    if (dropped) dropped->close();
  }

  // Opens a connection in order: address, TCP connect, socket options, then TLS for a TLS origin.
  // On failure the unfinished connection is destroyed with the coroutine and is not counted.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(const HttpOrigin& origin,
                                                                                   SteadyClock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_unique<Connection>();
    c->context = &asio::query(ex, asio::execution::context);
    if (origin.tls) {
      c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, tls_context);
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(ex);
    }
    auto& stream = c->lowest();
    // The shorter limit wins: with 30 seconds left and a connect timeout of 5, the connect gets 5;
    // with 2 seconds left it gets 2.
    stream.expires_at(std::min(deadline, SteadyClock::now() + options.connect_timeout));

    beast::error_code ec;
    // A parse error here is not a failure. It only says the host is a name and has to be resolved.
    const auto address = asio::ip::make_address(origin.host, ec);
    if (!ec) {
      // IP literals skip the resolver: the common case for the database.
      auto [cec] = co_await stream.async_connect(tcp::endpoint(address, origin.port), kTuple);
      ec = cec;
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kTuple);
      if (rec) {
        if (is_cancel(rec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
        co_return std::unexpected(
            make_error(HttpErrc::kConnect, fmt::format("failed to resolve {}: {}", origin.host, rec.message())));
      }
      auto [cec, endpoint] = co_await stream.async_connect(results, kTuple);
      (void)endpoint;
      ec = cec;
    }
    if (ec) {
      if (is_cancel(ec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
      co_return std::unexpected(make_error(
          HttpErrc::kConnect, fmt::format("error trying to connect to {}:{}: {}", origin.host, origin.port,
                                          ec == beast::error::timeout ? std::string("connect timed out") : ec.message())));
    }
    auto& socket = stream.socket();
    // These options are tuning, so their errors are not checked. no_delay sends small requests at
    // once, without waiting for earlier data to be acknowledged.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int idle_secs = static_cast<int>(options.keepalive_idle.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);

    if (origin.tls) {
      // Set when the host does not parse as an address, which is how a name is told from an IP
      // literal below.
      beast::error_code ignored;
      if (!asio::ip::make_address(origin.host, ignored).is_unspecified() || ignored) {
        // SNI only for names, never for IP literals.
        if (ignored) SSL_set_tlsext_host_name(c->tls->native_handle(), origin.host.c_str());
      }
      // The peer check on the context validates the certificate chain; this callback adds that the
      // certificate was issued for this host. Without it a valid certificate of another host would
      // pass.
      c->tls->set_verify_callback(asio::ssl::host_name_verification(origin.host));
      // Replaces the connect limit with the request deadline, otherwise the handshake would be cut
      // off by what remained of the connect timeout.
      stream.expires_at(deadline);
      auto [hec] = co_await c->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) {
        if (is_cancel(hec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
        if (hec == beast::error::timeout) co_return std::unexpected(make_error(HttpErrc::kTimeout, "request timed out"));
        co_return std::unexpected(make_error(HttpErrc::kTls, "TLS handshake failed: " + hec.message()));
      }
    }
    {
      // Counted only now, so connections_opened covers fully established connections, including
      // the TLS handshake.
      std::lock_guard lock(mutex);
      ++opened;
    }
    co_return c;
  }
};

std::string_view ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Header names are compared without regard to case and the first match wins. A missing header
    // and an empty one both give an empty view.
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

// Splits a URL into the origin to connect to and the request target to send. Only http and https
// with a host pass.
std::expected<std::pair<HttpOrigin, std::string>, HttpError> parse_http_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host) {
    return std::unexpected(make_error(HttpErrc::kBadRequest, fmt::format("invalid URL `{}`", text)));
  }
  if (u->has_credentials()) {
    return std::unexpected(make_error(HttpErrc::kBadRequest, "credentials in a URL are not sent"));
  }
  HttpOrigin o;
  o.tls = u->scheme == "https";
  o.port = *u->effective_port();
  o.host = u->host->text;
  // The address parser and pool key need the bare form, so "[::1]" with size 5 becomes substr(1,
  // 3), "::1". The Host header below keeps the brackets.
  if (u->host->kind == url::HostKind::kIpv6) o.host = o.host.substr(1, o.host.size() - 2);
  o.host_header = u->host->text;
  // The port is added only when the URL spells it out; a default port stays out of the Host
  // header.
  if (u->port) o.host_header += ":" + std::to_string(*u->port);
  o.base_path = u->path == "/" ? std::string() : u->path;
  return std::pair{std::move(o), u->request_target()};
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
// Closes idle connections only. A send still running holds its own reference to Impl and keeps the
// connection it is using.
HttpClient::~HttpClient() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [key, q] : impl_->idle) {
    for (auto& c : q) c->close();
  }
}

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  // Includes connections past the idle timeout, which stay in the pool until a take for their key
  // removes them.
  for (const auto& [key, q] : impl_->idle) n += q.size();
  return n;
}

std::size_t HttpClient::connections_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

// Runs one request from validation to answer. Bad methods and headers are refused before a
// connection is touched.
asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::send(const ClientRequest& request) {
  auto impl = impl_;  // keeps the pool alive across the awaits
  const auto timeout = request.timeout.count() > 0 ? request.timeout : impl->options.default_timeout;
  // Fixed once, so a second attempt gets only the time that remains.
  const auto deadline = SteadyClock::now() + timeout;

  bhttp::request<bhttp::string_body> req;
  bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    co_return std::unexpected(make_error(HttpErrc::kBadRequest, "unknown method " + request.method));
  }
  req.method(verb);
  req.target(request.target);
  req.version(11);
  req.set(bhttp::field::host, request.origin.host_header);
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header early and make the rest of the value a header of its own;
    // a colon would split the name.
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      co_return std::unexpected(make_error(HttpErrc::kBadRequest, "header `" + name + "` is not valid"));
    }
    // insert keeps repeated names as separate headers, where set would replace the earlier one.
    req.insert(name, value);
  }
  req.body() = request.body;
  // Sets Content-Length. POST and PUT get it even with an empty body, as "Content-Length: 0", so
  // the server does not have to guess; a GET without a body carries none.
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) req.prepare_payload();

  const auto key = pool_key(request.origin);
  const auto* context = &asio::query(co_await asio::this_coro::executor, asio::execution::context);

  // At most two rounds: only the first looks in the pool, and only a reused connection may lead to
  // another round, which always connects anew.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    bool reused = false;
    if (attempt == 0) {
      // Dead connections are closed and dropped until a live one turns up or the pool has none
      // left for this key and context.
      while ((conn = impl->take(key, context))) {
        if (conn->looks_alive()) {
          reused = true;
          break;
        }
        conn->close();
      }
    }
    if (!conn) {
      auto fresh = co_await impl->connect(request.origin, deadline);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conn = std::move(*fresh);
    }
    Exchange x = conn->tls ? co_await exchange(*conn->tls, *conn, req, request.body_limit, deadline)
                           : co_await exchange(*conn->plain, *conn, req, request.body_limit, deadline);
    if (x.ec) {
      // After an error the stream may stand in the middle of a message, so the connection cannot
      // go back to the pool.
      conn->close();
      if (reused && stale_connection_failure(x)) continue;
      if (is_cancel(x.ec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
      if (x.ec == beast::error::timeout) co_return std::unexpected(make_error(HttpErrc::kTimeout, "request timed out"));
      if (x.ec == bhttp::error::body_limit) {
        co_return std::unexpected(make_error(HttpErrc::kTooLarge, "answer body exceeds the size limit"));
      }
      if (x.writing) co_return std::unexpected(make_error(HttpErrc::kSend, "error sending request: " + x.ec.message()));
      co_return std::unexpected(make_error(HttpErrc::kReceive, "error reading answer: " + x.ec.message()));
    }
    ClientResponse out;
    out.status = x.response.result_int();
    for (const auto& field : x.response) out.headers.emplace_back(field.name_string(), field.value());
    // need_eof means the body ends when the server closes, so such a connection has no further use
    // even if keep-alive was announced.
    const bool keep = x.response.keep_alive() && !x.response.need_eof();
    out.body = std::move(x.response.body());
    if (keep) {
      impl->put(key, std::move(conn));
    } else {
      conn->close();
    }
    co_return out;
  }
}

std::shared_ptr<HttpClient> shared_http_client() {
  // Created on the first call; the language makes that initialization happen once even when
  // several threads arrive together.
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

}  // namespace kavro::http
