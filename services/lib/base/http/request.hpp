#pragma once
// The request a server handler sees: method, target, headers, the captures
// of its route, request-scoped values from layers, and a body that streams
// from the connection (buffered in full before the handler runs, unless the
// route asked to stream it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/request_extensions.hpp"

namespace kavro::http {

struct BodyError {
  enum class Kind {
    kTooLarge,  // the body exceeds the limit: answer 413
    kIo,        // the connection failed or timed out while reading
  };
  Kind kind = Kind::kIo;
  std::string detail;
};

// Where body bytes come from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body, nullopt at its end.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() = 0;
  // The declared length, when the request had a content-length.
  [[nodiscard]] virtual std::optional<std::uint64_t> declared_length() const = 0;
  [[nodiscard]] virtual bool finished() const = 0;
};

// A body held in memory (tests, internal re-dispatch).
[[nodiscard]] std::unique_ptr<BodySource> string_body(std::string body);

// Limit of a route's buffered request body.
struct BodyLimit {
  enum class Kind { kInherit, kNone, kBytes };
  Kind kind = Kind::kInherit;
  std::size_t bytes = 0;
  static BodyLimit inherit() { return {}; }
  static BodyLimit none() { return {Kind::kNone, 0}; }
  static BodyLimit of(std::size_t n) { return {Kind::kBytes, n}; }
};

class Request {
 public:
  Request(std::string method, std::string target, HeaderMap headers, std::unique_ptr<BodySource> body);
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  [[nodiscard]] const std::string& method() const { return method_; }
  // The target as sent: path and query.
  [[nodiscard]] const std::string& target() const { return target_; }
  // The path below the mount point of the router that is handling it
  // ("/" at least); original_path() is the full path as sent.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& original_path() const { return original_path_; }
  [[nodiscard]] const std::string& query() const { return query_; }
  [[nodiscard]] const HeaderMap& headers() const { return headers_; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

  // A route capture ({name} or {*name}), percent-decoded.
  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& params() const { return params_; }

  [[nodiscard]] RequestExtensions& extensions() { return extensions_; }
  [[nodiscard]] const RequestExtensions& extensions() const { return extensions_; }

  // The buffered body (routes that do not stream their body).
  [[nodiscard]] const std::string& body() const { return body_; }

  // Streaming: the next piece of the body, nullopt at its end. A route that
  // streams applies its own limit; body_limit() tells the one in force.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_chunk();
  // Reads the rest of the body into body(); kTooLarge as soon as it would
  // pass `limit` bytes (a declared length over it fails before reading).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, BodyError>> buffer_body(std::optional<std::size_t> limit);
  [[nodiscard]] std::optional<std::size_t> body_limit() const { return body_limit_; }
  [[nodiscard]] bool body_finished() const;

  // GET with `upgrade: websocket` and `connection: upgrade`.
  [[nodiscard]] bool is_websocket_upgrade() const;

  // Set by the server and the router.
  void set_path(std::string path) { path_ = std::move(path); }
  void set_param(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }
  void set_body_limit(std::optional<std::size_t> limit) { body_limit_ = limit; }
  void set_remote_address(std::string a) { remote_address_ = std::move(a); }
  [[nodiscard]] const std::string& remote_address() const { return remote_address_; }

  // Methods listed for the matched path; the router's 405 answer uses it.
  std::string allow;

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string original_path_;
  std::string query_;
  HeaderMap headers_;
  std::map<std::string, std::string, std::less<>> params_;
  RequestExtensions extensions_;
  std::unique_ptr<BodySource> source_;
  std::string body_;
  std::optional<std::size_t> body_limit_;
  std::string remote_address_;
};

// Percent-decodes a path segment; nullopt on a bad escape.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view s);

}  // namespace kavro::http
