/*
 * Sends HTTP requests to a loopback port and turns each response into a plain status, header map
 * and body. A connection owns one socket and one read buffer for its whole life, so calls on it
 * run one after another, each finishing before it returns. The one-shot helper opens a connection,
 * makes a single call and closes it again.
 */
#include "test_http.hpp"

#include <cctype>
#include <memory>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace kavro::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The stream is built on the io context, so the context must be declared first: members are
// destroyed in reverse order. The buffer outlives a single call because a read may take in bytes
// past the end of one response.
struct HttpConnection::Impl {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(int port) {
  // Held here until connected: a refused connection throws before the
  // destructor could free it.
  auto impl = std::make_unique<Impl>();
  impl->stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  impl_ = impl.release();
}

HttpConnection::~HttpConnection() {
  beast::error_code ec;
  // The error code overload keeps a socket that is already closed from throwing out of the
  // destructor.
  impl_->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  delete impl_;
}

HttpAnswer HttpConnection::call(const HttpCall& call) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // Setting replaces a field of the same name, so a caller can override Host, and of two equal
  // names the last one stays.
  for (const auto& [k, v] : call.headers) req.set(k, v);
  req.body() = call.body;
  // A POST or PUT with an empty body still announces Content-Length: 0; a GET without a body gets
  // no length at all.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") req.prepare_payload();
  req.keep_alive(true);
  beast::error_code ec;
  http::response_parser<http::string_body> parser;
  // 256 shifted left by 20 is 268435456 bytes; a larger body fails the read.
  parser.body_limit(256u << 20);
  if (call.answer_within.count() > 0) {
    // The stream's expiry bounds only asynchronous operations.
    impl_->stream.expires_after(call.answer_within);
    // The expiry is set once, so writing and reading share it. When it runs out the stream closes
    // its socket, and the connection is of no use for further calls.
    http::async_write(impl_->stream, req, [&](beast::error_code written, std::size_t) {
      ec = written;
      if (written) return;
      http::async_read(impl_->stream, impl_->buffer, parser, [&](beast::error_code read, std::size_t) { ec = read; });
    });
    // A context that ran out of work stays stopped, and without the restart a second timed call
    // would return from run() at once with nothing sent.
    impl_->io.restart();
    impl_->io.run();
    if (ec) throw std::runtime_error("http call: " + ec.message());
  } else {
    http::write(impl_->stream, req, ec);
    if (ec) throw std::runtime_error("http write: " + ec.message());
    http::read(impl_->stream, impl_->buffer, parser, ec);
    if (ec) throw std::runtime_error("http read: " + ec.message());
  }
  auto res = parser.release();
  HttpAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that comes more than once keeps only its last value here.
    answer.headers[name] = std::string(f.value());
  }
  answer.body = std::move(res.body());
  return answer;
}

HttpAnswer http_call(int port, const HttpCall& call) {
  HttpConnection c(port);
  return c.call(call);
}

std::string basic_auth(std::string_view user, std::string_view pass) {
  const std::string plain = std::string(user) + ":" + std::string(pass);
  std::string out(beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

}  // namespace kavro::test
