#pragma once
// The shared outbound HTTP/1.1 client: keep-alive connection pool per
// origin, plain TCP or TLS (OpenSSL, peer and host name verified), a time
// limit per request covering connect, send and the whole answer, and
// cancellation through the awaiting coroutine's cancellation slot.
// Beast and Asio's socket types stay in the .cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_error.hpp"
#include "http/outbound_destination.hpp"

namespace kavro::http {

// Where a request goes: parsed once, reused for every request to it.
struct HttpOrigin {
  bool tls = false;
  std::string host;  // as connected to: domain, dotted IPv4 or bare IPv6
  std::uint16_t port = 80;
  std::string host_header;  // the Host header: host[:port], IPv6 in brackets
  std::string base_path;    // the URL's path without a trailing slash ("" for "/")
  std::string pool_key;     // scheme, host and port: which idle connections serve it
};

// Parses an absolute http:// or https:// URL into its origin and request
// target. kBadRequest for any other scheme, credentials in the URL, or a
// URL that does not parse.
[[nodiscard]] std::expected<std::pair<HttpOrigin, std::string>, HttpError> parse_http_url(std::string_view url);

// A ClientRequest::timeout that never runs out: for a relay whose answer may
// be an event stream lasting as long as its client stays.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

struct ClientRequest {
  std::string method = "GET";
  HttpOrigin origin;
  std::string target = "/";  // path and query
  // Sent in this order after Host; Content-Length is added for a body. A
  // `host` among them replaces the origin's (a relay passes its client's).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // From the start of send() to the end of the answer body; zero means the
  // client's default, kNoTimeLimit none at all.
  std::chrono::milliseconds timeout{0};
  // Answers with a longer body fail with kTooLarge.
  std::size_t body_limit = std::size_t{256} << 20;
  // Which addresses the connection may reach (outbound_destination.hpp);
  // every resolved address and an IP literal are checked before connecting,
  // and a refusal is kBadRequest before a byte is sent. Connections are
  // pooled per rule, so a checked request never reuses an unchecked one.
  // The client's own floor (HttpClientOptions::destination) applies when it
  // is stricter.
  OutboundRule destination = OutboundRule::kTrusted;
};

struct ClientResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the bytes as received

  // The first header of that name (case-insensitive), or empty.
  [[nodiscard]] std::string_view header(std::string_view name) const;
};

// An answer whose body is read piece by piece as it arrives. The request's
// time limit still covers the whole exchange, body included. Dropping it
// before the end closes the connection; read to the end, a keep-alive
// connection goes back to the pool.
class StreamedResponse {
 public:
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  [[nodiscard]] unsigned status() const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const;

  // The next bytes of the body, never empty; an empty string once the body
  // has ended. kTimeout when the time limit ran out, kCancelled when the
  // caller cancelled, kReceive when the connection broke off or the answer
  // was malformed. After an error or the end, every call gives the same.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, HttpError>> next_chunk();

  struct State;
  explicit StreamedResponse(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct HttpClientOptions {
  std::size_t max_idle_per_host = 128;
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds keepalive_idle{60};
  std::chrono::milliseconds default_timeout{std::chrono::seconds(300)};
  // A connect that has not completed within this is a connection failure.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A PEM file of further trusted certificates (tests, private CAs); the
  // system trust store is always used. A file that cannot be read throws.
  std::string extra_ca_file;
  // Called before every attempt to open a connection; for diagnostics and
  // tests that count attempts to a server that is down.
  std::function<void(const HttpOrigin&)> on_connect;
  // Resolves a host name for every new connection, in place of the system
  // resolver: the outbound destination check plugs in here and answers the
  // addresses (IP text) it allows, tried in order, or its refusal. IP
  // literals in a URL are not passed through it.
  std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, HttpError>>(std::string host,
                                                                                           std::uint16_t port)>
      resolve;
  // The laxest rule any request of this client gets: a client made for
  // caller-supplied destinations checks every request, whatever it asks.
  OutboundRule destination = OutboundRule::kTrusted;
  // The message of a refused destination (kBadRequest).
  std::string destination_refusal{kDestinationRefused};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any status is a success
  // here. kConnect when no connection could be established; kTimeout when
  // the time limit ran out; kCancelled when the caller cancelled; kSend,
  // kReceive, kTls, kTooLarge otherwise. `request` must outlive the await.
  // A pooled connection that turns out to be closed by the server before
  // the request went out is replaced once, transparently; a request written
  // and then left unanswered is never sent again (kReceive).
  [[nodiscard]] boost::asio::awaitable<std::expected<ClientResponse, HttpError>> send(const ClientRequest& request);

  // Sends one request and reads the status and headers of the answer; the
  // body follows through next_chunk(). Errors as send(); body_limit is not
  // applied (the reader bounds what it keeps).
  [[nodiscard]] boost::asio::awaitable<std::expected<StreamedResponse, HttpError>> open(const ClientRequest& request);

  // Connections opened so far; for tests and diagnostics.
  [[nodiscard]] std::size_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide client, created on first use with the default options.
[[nodiscard]] std::shared_ptr<HttpClient> shared_http_client();

}  // namespace kavro::http
