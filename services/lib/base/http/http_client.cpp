/*
 * Sends HTTP/1.1 requests over plain or TLS connections and keeps idle connections for reuse.
 * send() and open() share one path: validate the request, fix its deadline and destination rule,
 * take a live pooled connection or connect afresh, then write and read through exchange(). send()
 * returns the whole body, while open() stops after the head and leaves the connection with the
 * StreamedResponse, whose next_chunk() reads the rest. A connection has one owner at a time: the
 * pool, a running request or a stream. It goes back to the pool only after a complete answer that
 * allows reuse.
 */
#include "http/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "http/detail/await_tuple.hpp"
#include "http/detail/close_on_exec.hpp"
#include "url/url.hpp"

namespace kavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

using detail::kTuple;
// Headers of an answer beyond this are refused; database and API answers
// carry a handful of short headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// One connection with its read buffer. connect() sets exactly one of `plain` and `tls`, according
// to the origin, and the other stays null. The buffer may hold bytes read beyond what has been
// parsed, so it must stay with the connection between the read of the head and the reads of the
// body.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  // Ends the TCP connection without a TLS closing exchange. Errors are ignored, so a socket the
  // peer has already closed is no problem.
  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  // False when the server closed the idle connection or sent bytes nobody
  // asked for (some send a 408 before they close an idle connection);
  // checked without blocking before a pooled connection is reused, every
  // time: a request written into a connection the server had closed cannot
  // be sent again (see sent_nothing), so the close must be seen first.
  bool looks_alive() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    char byte;
    // MSG_PEEK leaves any byte in place and MSG_DONTWAIT returns at once: 0 means the server
    // closed, 1 means unexpected data, and -1 with EAGAIN or EWOULDBLOCK means open and quiet.
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Gives "s|example.org|443" for TLS and "p|example.org|80" for plain, so the two kinds never share
// a connection, even on the same host and port.
std::string pool_key(const HttpOrigin& o) { return fmt::format("{}|{}|{}", o.tls ? 's' : 'p', o.host, o.port); }

HttpError make_error(HttpErrc kind, std::string message) { return HttpError{kind, std::move(message)}; }

// Outcome of one write-and-read attempt. `response` stays empty until send() moves the parsed
// answer into it; open() leaves the message in its parser.
struct Exchange {
  beast::error_code ec;
  bool writing = false;  // failed while sending
  bhttp::response<bhttp::string_body> response;
};

// Writes the request and reads the answer's head, and unless `head_only`
// its whole body, through the given parser.
template <class Stream, class Parser>
asio::awaitable<Exchange> exchange(Stream& stream, Connection& c, const bhttp::request<bhttp::string_body>& req,
                                   Parser& parser, bool head_only, SteadyClock::time_point deadline) {
  Exchange out;
  // One absolute deadline covers the write and the reads that follow, and it stays set on the
  // stream for the later body reads of next_chunk().
  c.lowest().expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) {
    out.ec = wec;
    out.writing = true;
    co_return out;
  }
  // A head of more than 65,536 bytes makes the read fail, which exchange_error() reports as
  // kReceive.
  parser.header_limit(kHeaderLimit);
  if (head_only) {
    auto [rec, rn] = co_await bhttp::async_read_header(stream, c.buffer, parser, kTuple);
    (void)rn;
    out.ec = rec;
  } else {
    auto [rec, rn] = co_await bhttp::async_read(stream, c.buffer, parser, kTuple);
    (void)rn;
    out.ec = rec;
  }
  co_return out;
}

bool is_cancel(const beast::error_code& ec) { return ec == asio::error::operation_aborted; }

// Cancellation, timeout and the body limit are tested before the `writing` flag, so a timeout
// during the write is reported as kTimeout and not as kSend. What remains is split by direction.
HttpError exchange_error(const beast::error_code& ec, bool writing) {
  if (is_cancel(ec)) return make_error(HttpErrc::kCancelled, "request cancelled");
  if (ec == beast::error::timeout) return make_error(HttpErrc::kTimeout, "request timed out");
  if (ec == bhttp::error::body_limit) return make_error(HttpErrc::kTooLarge, std::string(kAnswerTooLarge));
  if (writing) return make_error(HttpErrc::kSend, "error sending request: " + ec.message());
  return make_error(HttpErrc::kReceive, "error reading answer: " + ec.message());
}

// Whether the server cannot have received the request: the connection
// failed while it was being written (a reused one the server had closed
// meanwhile), so it can go out again on a new one. A request written whole
// and left unanswered may have run: the server may have crashed on it, or
// after it ran, and sending it again would run a write twice.
bool sent_nothing(const Exchange& x) { return x.writing && !is_cancel(x.ec) && x.ec != beast::error::timeout; }

// Idle connections live in a service of the execution context their sockets
// belong to, so they are closed when that context goes away and are never
// handed to a coroutine running on another context.
class IdlePool : public asio::execution_context::service {
 public:
  using key_type = IdlePool;
  // Asio identifies the service by this object: use_service() creates the pool on first use in a
  // context and returns the same one afterwards.
  static inline asio::execution_context::id id;

  explicit IdlePool(asio::execution_context& context) : service(context) {}

  // Moves a connection out of the pool, so the caller owns it alone until it is put back. put()
  // appends at the back, so the longest idle sit at the front and the expiry loop can stop at the
  // first one still in time. With a timeout of 30 seconds and idle times of 50, 40 and 5 seconds,
  // the first two are closed and the third is returned. Null means nothing usable was found.
  std::unique_ptr<Connection> take(std::uint64_t client, const std::string& key, std::chrono::seconds idle_timeout) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      auto per_client = idle_.find(client);
      if (per_client == idle_.end()) return nullptr;
      auto it = per_client->second.find(key);
      if (it == per_client->second.end()) return nullptr;
      auto& q = it->second;
      const auto now = SteadyClock::now();
      while (!q.empty() && now - q.front()->idle_since > idle_timeout) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
      }
      // Most recently used first: it is the least likely to have been closed.
      if (!q.empty()) {
        found = std::move(q.back());
        q.pop_back();
      }
    }
    for (auto& c : expired) c->close();  // outside the lock
    return found;
  }

  // Takes ownership in every case. At the limit the oldest entry makes room: with max_idle 2 and
  // two queued, the front one is dropped and closed, and the queue stays at two.
  void put(std::uint64_t client, const std::string& key, std::unique_ptr<Connection> c, std::size_t max_idle) {
    if (max_idle == 0) {
      // Nothing is kept (front() of an empty queue below would be undefined):
      // every request connects, and resolves, afresh.
      c->close();
      return;
    }
    c->idle_since = SteadyClock::now();
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex_);
      auto& per_client = idle_[client];
      auto it = per_client.find(key);
      if (it == per_client.end()) it = per_client.emplace(key, std::deque<std::unique_ptr<Connection>>{}).first;
      auto& q = it->second;
      if (q.size() >= max_idle) {
        dropped = std::move(q.front());
        q.pop_front();
      }
      q.push_back(std::move(c));
    }
    if (dropped) dropped->close();
  }

 private:
  // Runs when the execution context shuts its services down. Clearing the map here destroys the
  // streams during that step, before the services they rely on are deleted.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (auto& [client, per_client] : idle_) {
      for (auto& [key, q] : per_client) {
        for (auto& c : q) c->close();
      }
    }
    idle_.clear();
  }

  // Guards idle_, since the coroutines of one context may run on several threads.
  std::mutex mutex_;
  // Client id, then origin key: lookups need no key built per request.
  std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>>> idle_;
};

// Incremented before use, so the first client gets 1. A counter, unlike an object's address, does
// not come round again and give a later client the connections of an earlier one.
std::atomic<std::uint64_t> g_client_ids{0};

// A pooled connection that still looks usable, or nothing.
std::unique_ptr<Connection> take_live(IdlePool& pool, std::uint64_t client, const std::string& key,
                                      std::chrono::seconds idle_timeout) {
  // Each turn removes one entry, so the loop ends with a live connection or an empty queue; dead
  // ones are closed and not put back.
  while (auto conn = pool.take(client, key, idle_timeout)) {
    if (conn->looks_alive()) return conn;
    conn->close();
  }
  return nullptr;
}

// kNoTimeLimit gives the latest possible time point, a positive timeout counts from now, and any
// other value takes the client's default. The result is an absolute time, so a retry gets no fresh
// allowance.
SteadyClock::time_point request_deadline(const ClientRequest& request, const HttpClientOptions& options) {
  if (request.timeout == kNoTimeLimit) return SteadyClock::time_point::max();
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options.default_timeout;
  return SteadyClock::now() + timeout;
}

std::expected<bhttp::request<bhttp::string_body>, HttpError> build_request(const ClientRequest& request) {
  bhttp::request<bhttp::string_body> req;
  // The lookup is case-sensitive: "GET" is known, "get" is refused.
  bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown)
    return std::unexpected(make_error(HttpErrc::kBadRequest, "unknown method " + request.method));
  req.method(verb);
  req.target(request.target);
  req.version(11);
  req.set(bhttp::field::host, request.origin.host_header);
  for (const auto& [name, value] : request.headers) {
    // A line break would end the field early and start another one, and a colon in the name would
    // move the split between name and value. Either refuses the whole request.
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(make_error(HttpErrc::kBadRequest, "header `" + name + "` is not valid"));
    }
    // A caller's Host replaces the one taken from the origin, so just one is sent, while insert()
    // keeps repeated names among the other fields.
    if (beast::iequals(name, "host")) {
      req.set(bhttp::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
  req.body() = request.body;
  // prepare_payload() adds the Content-Length. POST and PUT get it even with an empty body, as
  // `Content-Length: 0`, so the server need not wonder whether a body follows; an empty GET goes
  // without.
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) req.prepare_payload();
  return req;
}

// Which idle connections may serve the request: origins built by hand may
// lack the key (never let them share one), and checked destinations never
// share connections with unchecked ones.
std::string request_pool_key(const ClientRequest& request, OutboundRule rule) {
  // For a plain origin on example.org, port 80, and a rule whose number is 1, the key is
  // "p|example.org|80|rule1"; under kTrusted the suffix is left out.
  std::string key = request.origin.pool_key.empty() ? pool_key(request.origin) : request.origin.pool_key;
  if (rule != OutboundRule::kTrusted) {
    key += fmt::format("|rule{}", static_cast<unsigned>(rule));
  }
  return key;
}

}  // namespace

// State shared by the client and its running work: send(), open() and each StreamedResponse hold a
// shared_ptr to it, so it can outlive the HttpClient object.
struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(o), tls_context(asio::ssl::context::tls_client) {
    // The system trust store (OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR).
    tls_context.set_default_verify_paths();
    // This overload throws when the file cannot be loaded, so no client is built without the extra
    // authorities it was told to use.
    if (!o.extra_ca_file.empty()) tls_context.load_verify_file(o.extra_ca_file);
    tls_context.set_verify_mode(asio::ssl::verify_peer);
    tls_context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
  }

  HttpClientOptions options;
  asio::ssl::context tls_context;
  // Keys the pool entries of this client apart from other clients'.
  std::uint64_t id = ++g_client_ids;
  std::atomic<std::size_t> opened{0};

  // Opens a fresh connection: TCP first, then the TLS handshake when the origin asks for it. The
  // address comes from an IP literal, the resolver given in the options or the system's resolver,
  // and each address is tested against `rule` before it can be connected to. On failure the
  // unfinished Connection is destroyed with the coroutine, so it never reaches the pool.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, HttpError>> connect(const HttpOrigin& origin,
                                                                                 SteadyClock::time_point deadline,
                                                                                 OutboundRule rule) {
    auto ex = co_await asio::this_coro::executor;
    if (options.on_connect) options.on_connect(origin);
    const auto refused = [this] { return make_error(HttpErrc::kDestinationRefused, options.destination_refusal); };
    auto c = std::make_unique<Connection>();
    if (origin.tls) {
      c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, tls_context);
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(ex);
    }
    auto& stream = c->lowest();
    // The TCP connect gets the shorter of two limits: with 30 seconds left and a connect timeout
    // of 5 it may take 5, with 2 left it may take 2. A request without a time limit is still bound
    // by connect_timeout here.
    stream.expires_at(std::min(deadline, SteadyClock::now() + options.connect_timeout));

    beast::error_code ec;
    // Parsing doubles as the test for a literal: an error here only means that the host is a name.
    const auto address = asio::ip::make_address(origin.host, ec);
    if (!ec) {
      // IP literals skip the resolver: the common case for the database.
      if (!outbound_address_allowed(origin.host, rule)) co_return std::unexpected(refused());
      auto [cec] = co_await stream.async_connect(tcp::endpoint(address, origin.port), kTuple);
      ec = cec;
    } else if (options.resolve) {
      // This resolver returns addresses as text. Those that do not parse are skipped and those the
      // rule forbids are dropped, so a mixed answer still connects through the allowed ones.
      auto allowed = co_await options.resolve(origin.host, origin.port);
      if (!allowed) co_return std::unexpected(allowed.error());
      std::vector<tcp::endpoint> endpoints;
      bool any_refused = false;
      for (const auto& text : *allowed) {
        beast::error_code aec;
        auto a = asio::ip::make_address(text, aec);
        if (aec) continue;
        if (!outbound_address_allowed(text, rule)) {
          any_refused = true;
          continue;
        }
        endpoints.emplace_back(a, origin.port);
      }
      if (endpoints.empty()) {
        // Tells a name whose addresses were refused from one that gave no usable address.
        if (any_refused) co_return std::unexpected(refused());
        co_return std::unexpected(make_error(HttpErrc::kConnect, fmt::format("failed to resolve {}", origin.host)));
      }
      auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
      (void)endpoint;
      ec = cec;
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kTuple);
      if (rec) {
        if (is_cancel(rec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
        co_return std::unexpected(
            make_error(HttpErrc::kConnect, fmt::format("failed to resolve {}: {}", origin.host, rec.message())));
      }
      // Only the addresses the rule allows are tried; the check and the
      // connect use the same answer, so a name cannot change in between.
      std::vector<tcp::endpoint> endpoints;
      bool any_refused = false;
      for (const auto& entry : results) {
        const auto a = entry.endpoint().address();
        if (outbound_address_allowed(a.to_string(), rule)) {
          endpoints.push_back(entry.endpoint());
        } else {
          any_refused = true;
        }
      }
      if (endpoints.empty() && any_refused) co_return std::unexpected(refused());
      auto [cec, endpoint] = co_await stream.async_connect(endpoints, kTuple);
      (void)endpoint;
      ec = cec;
    }
    if (ec) {
      if (is_cancel(ec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
      co_return std::unexpected(
          make_error(HttpErrc::kConnect,
                     fmt::format("error trying to connect to {}:{}: {}", origin.host, origin.port,
                                 ec == beast::error::timeout ? std::string("connect timed out") : ec.message())));
    }
    auto& socket = stream.socket();
    detail::set_close_on_exec(socket.native_handle());
    // Failures to set these options are not looked at, since the connection works without them.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // TCP_KEEPIDLE takes whole seconds as an int: how long the connection stays quiet before the
    // first probe.
    const int idle_secs = static_cast<int>(options.keepalive_idle.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);

    if (origin.tls) {
      // SNI only for names, never for IP literals.
      beast::error_code not_ip;
      (void)asio::ip::make_address(origin.host, not_ip);
      if (not_ip) SSL_set_tlsext_host_name(c->tls->native_handle(), origin.host.c_str());
      // Checking the chain alone would accept a valid certificate of some other host; this also
      // requires it to match origin.host.
      c->tls->set_verify_callback(asio::ssl::host_name_verification(origin.host));
      // Replaces the shorter connect limit, so the handshake may use all the time the request has
      // left.
      stream.expires_at(deadline);
      auto [hec] = co_await c->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) {
        if (is_cancel(hec)) co_return std::unexpected(make_error(HttpErrc::kCancelled, "request cancelled"));
        if (hec == beast::error::timeout)
          co_return std::unexpected(make_error(HttpErrc::kTimeout, "request timed out"));
        co_return std::unexpected(make_error(HttpErrc::kTls, "TLS handshake failed: " + hec.message()));
      }
    }
    // Counted once TCP and, where asked for, TLS are up, so failed attempts do not show in
    // connections_opened().
    ++opened;
    co_return c;
  }
};

// Returns the first match, ignoring case. An absent header and an empty one both give an empty
// view, and the view lasts as long as `headers` is unchanged.
std::string_view ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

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
  // Both schemes let through above have a default port, so there is a value to read even when the
  // URL names none.
  o.port = *u->effective_port();
  o.host = u->host->text;
  // Address parsing wants the bare form: "[::1]" becomes "::1" here, while the Host header keeps
  // the brackets.
  if (u->host->kind == url::HostKind::kIpv6) o.host = o.host.substr(1, o.host.size() - 2);
  o.host_header = u->host->text;
  if (u->port) o.host_header += ":" + std::to_string(*u->port);
  // Trailing slashes are removed below, so "/api/" becomes "/api" and "/" becomes empty, and a
  // path that starts with a slash can be appended without doubling it.
  o.base_path = u->path;
  while (!o.base_path.empty() && o.base_path.back() == '/') o.base_path.pop_back();
  o.pool_key = pool_key(o);
  return std::pair{std::move(o), u->request_target()};
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>(options)) {}
HttpClient::~HttpClient() = default;

std::size_t HttpClient::connections_opened() const { return impl_->opened.load(); }

// Runs a request to its end and returns the whole answer. `request` is held by reference across
// the awaits, so the caller must keep it alive until the result is there.
asio::awaitable<std::expected<ClientResponse, HttpError>> HttpClient::send(const ClientRequest& request) {
  auto impl = impl_;  // keeps the pool alive across the awaits
  const auto deadline = request_deadline(request, impl->options);

  auto built = build_request(request);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const auto& req = *built;
  // The stricter of the request's and the client's rule applies, so neither can loosen the other.
  const auto rule = stricter_rule(request.destination, impl->options.destination);
  const std::string key = request_pool_key(request, rule);
  auto& pool = asio::use_service<IdlePool>(asio::query(co_await asio::this_coro::executor, asio::execution::context));

  // At most two turns: only the first looks in the pool, and `continue` needs a reused connection,
  // so a failure on the fresh one is final.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    bool reused = false;
    if (attempt == 0) {
      conn = take_live(pool, impl->id, key, impl->options.idle_timeout);
      reused = conn != nullptr;
    }
    if (!conn) {
      auto fresh = co_await impl->connect(request.origin, deadline, rule);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conn = std::move(*fresh);
    }
    // Two statements, not a conditional expression: g++ 12 mis-compiles
    // co_await inside ?:.
    bhttp::response_parser<bhttp::string_body> parser;
    // A body above this limit fails the read, and exchange_error() turns that into kTooLarge.
    parser.body_limit(request.body_limit);
    Exchange x;
    if (conn->tls) {
      x = co_await exchange(*conn->tls, *conn, req, parser, false, deadline);
    } else {
      x = co_await exchange(*conn->plain, *conn, req, parser, false, deadline);
    }
    if (!x.ec) x.response = parser.release();
    if (x.ec) {
      conn->close();
      if (reused && sent_nothing(x)) continue;
      co_return std::unexpected(exchange_error(x.ec, x.writing));
    }
    ClientResponse out;
    out.status = x.response.result_int();
    for (const auto& field : x.response) out.headers.emplace_back(field.name_string(), field.value());
    // need_eof() is true when the end of the body is marked by the close of the connection, which
    // leaves nothing to reuse.
    const bool keep = x.response.keep_alive() && !x.response.need_eof();
    out.body = std::move(x.response.body());
    if (keep) {
      pool.put(impl->id, key, std::move(conn), impl->options.max_idle_per_host);
    } else {
      conn->close();
    }
    co_return out;
  }
}

// What an open stream owns between calls of next_chunk(). `pool` is a plain pointer into the
// execution context, so the stream must not be read after that context is gone. `conn` is null
// once the connection has gone back to the pool or next_chunk() has closed it.
struct StreamedResponse::State {
  std::shared_ptr<HttpClient::Impl> impl;  // keeps the pool's client alive
  IdlePool* pool = nullptr;
  std::string key;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string buffer;
  bool done = false;
  std::optional<HttpError> failed;

  // A stream dropped in mid-body may still have unread bytes on the wire, so its connection is
  // closed and not pooled.
  ~State() {
    if (conn) conn->close();
  }
};

StreamedResponse::StreamedResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;

unsigned StreamedResponse::status() const { return state_->status; }
const std::vector<std::pair<std::string, std::string>>& StreamedResponse::headers() const { return state_->headers; }

// Returns the next piece of the body, at most 16 KiB, and an empty string at the end. An error is
// kept in `failed`, so later calls give the same one and do not touch the connection that was
// dropped.
asio::awaitable<std::expected<std::string, HttpError>> StreamedResponse::next_chunk() {
  auto& s = *state_;
  constexpr std::size_t kPiece = 16 * 1024;
  while (true) {
    if (s.failed) co_return std::unexpected(*s.failed);
    if (s.done) co_return std::string();
    s.buffer.resize(kPiece);
    auto& body = s.parser->get().body();
    // The parser writes straight into this buffer and lowers body.size to the space left. If 4,096
    // of the 16,384 bytes remain, `got` is 12,288.
    body.data = s.buffer.data();
    body.size = kPiece;
    beast::error_code ec;
    // Two statements, not a conditional expression (see send()).
    if (s.conn->tls) {
      auto [rec, rn] = co_await bhttp::async_read_some(*s.conn->tls, s.conn->buffer, *s.parser, kTuple);
      (void)rn;
      ec = rec;
    } else {
      auto [rec, rn] = co_await bhttp::async_read_some(*s.conn->plain, s.conn->buffer, *s.parser, kTuple);
      (void)rn;
      ec = rec;
    }
    // The parser reports need_buffer when the piece is full and more body follows, so it is not a
    // failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = kPiece - body.size;
    if (ec) {
      s.conn->close();
      s.conn.reset();
      s.failed = exchange_error(ec, false);
      co_return std::unexpected(*s.failed);
    }
    // The connection is given up as soon as the body ends, even if this call still returns a last
    // piece; the empty string follows on the next call.
    if (s.parser->is_done()) {
      s.done = true;
      const auto& head = s.parser->get();
      if (head.keep_alive() && !head.need_eof()) {
        s.pool->put(s.impl->id, s.key, std::move(s.conn), s.impl->options.max_idle_per_host);
      } else {
        s.conn->close();
        s.conn.reset();
      }
    }
    // A read may consume only framing, such as a chunk header, and yield no bytes. An empty string
    // would then look like the end, so the loop reads on.
    if (got > 0) co_return s.buffer.substr(0, got);
  }
}

// Follows the same start and retry rule as send() but returns after the head. The deadline goes on
// covering the body reads, since next_chunk() sets no new one.
asio::awaitable<std::expected<StreamedResponse, HttpError>> HttpClient::open(const ClientRequest& request) {
  auto impl = impl_;
  const auto deadline = request_deadline(request, impl->options);
  auto built = build_request(request);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const auto& req = *built;
  auto state = std::make_unique<StreamedResponse::State>();
  state->impl = impl;
  const auto rule = stricter_rule(request.destination, impl->options.destination);
  state->key = request_pool_key(request, rule);
  state->pool = &asio::use_service<IdlePool>(asio::query(co_await asio::this_coro::executor, asio::execution::context));

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (attempt == 0) conn = take_live(*state->pool, impl->id, state->key, impl->options.idle_timeout);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await impl->connect(request.origin, deadline, rule);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      conn = std::move(*fresh);
    }
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    // The body is handed out piece by piece and not held whole, so the parser's size limit is
    // lifted.
    parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
    Exchange x;
    if (conn->tls) {
      x = co_await exchange(*conn->tls, *conn, req, *parser, true, deadline);
    } else {
      x = co_await exchange(*conn->plain, *conn, req, *parser, true, deadline);
    }
    if (x.ec) {
      conn->close();
      if (reused && sent_nothing(x)) continue;
      co_return std::unexpected(exchange_error(x.ec, x.writing));
    }
    state->status = parser->get().result_int();
    for (const auto& field : parser->get()) state->headers.emplace_back(field.name_string(), field.value());
    // From here the state owns the connection, because the rest of the answer is still to be read
    // from it.
    state->conn = std::move(conn);
    state->parser = std::move(parser);
    // A head without a body (204, 304, Content-Length 0) is already the end.
    if (state->parser->is_done()) {
      auto& s = *state;
      s.done = true;
      // Without keep-alive the connection stays in the state and is closed by its destructor.
      if (s.parser->get().keep_alive()) {
        s.pool->put(impl->id, s.key, std::move(s.conn), impl->options.max_idle_per_host);
      }
    }
    co_return StreamedResponse(std::move(state));
  }
}

// Created on first use and kept for the life of the program. Its callers share one client id, so
// they can reuse each other's connections within the same execution context.
std::shared_ptr<HttpClient> shared_http_client() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

}  // namespace kavro::http
