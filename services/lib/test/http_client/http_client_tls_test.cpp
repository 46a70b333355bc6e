// HTTPS through the shared client against a loopback TLS server with a
// certificate made for the test by the real openssl program.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <thread>

#include "http/http_client.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A certificate for `san` and its key, self-signed.
void make_certificate(const std::filesystem::path& dir, const std::string& san) {
  proc::Command cmd;
  cmd.program = "openssl";
  // The common name matches no host, so the names a client can match come from subjectAltName
  // alone. -nodes leaves the key without a passphrase, which lets the server load it unattended.
  cmd.args = {"req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-days",
              "1",
              "-subj",
              "/CN=kavro-test",
              "-addext",
              "subjectAltName=" + san,
              "-keyout",
              (dir / "key.pem").string(),
              "-out",
              (dir / "cert.pem").string()};
  cmd.env = proc::base_environment();
  auto out = proc::run(cmd);
  // A fatal assertion needs a function that returns void. This one has to be fatal because the
  // next line dereferences the result.
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->success()) << out->err;
}

// Serves one TLS connection: answers every request with "secure".
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain_file((dir / "cert.pem").string());
    ctx_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port. The number is read back after the bind and before
    // the thread starts, so port() is settled once the constructor returns.
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Errors go to ec because an exception that escaped the thread would end the process. An early
    // return is a normal ending here: a client that rejects the certificate breaks off around the
    // handshake.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buffer, req, ec);
      if (ec) return;
      // Set before the response is written, so a test that already holds the response reads the
      // final value.
      sni_ = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name) != nullptr;
      // Beast writes the HTTP version as a number, so 11 means HTTP/1.1.
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.body() = "secure";
      res.keep_alive(false);
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      stream.shutdown(ec);
    });
  }
  // Shutting down the listening socket wakes a blocked accept, so the join does not wait for a
  // client that never comes. The join must finish before the members the thread uses are
  // destroyed.
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool saw_sni() const { return sni_; }

 private:
  // The acceptor is built on io_, so io_ has to be declared first.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> sni_{false};
};

std::expected<ClientResponse, HttpError> fetch(HttpClient& client, const std::string& url) {
  auto target = parse_http_url(url);
  EXPECT_TRUE(target.has_value());
  ClientRequest req;
  req.origin = target->first;
  req.target = target->second;
  req.timeout = std::chrono::seconds(60);
  return test::run(client.send(req));
}

TEST(HttpClientTls, VerifiesThePeerAndItsName) {
  test::TempDir dir;
  // The certificate covers both the name and the address used below, so the second block can fail
  // only over the issuer, not over the name.
  make_certificate(dir.path(), "DNS:localhost,IP:127.0.0.1");
  HttpClientOptions trusting;
  // A self-signed certificate is its own issuer, so adding it as an extra CA is enough for the
  // client to accept it.
  trusting.extra_ca_file = (dir.path() / "cert.pem").string();

  {
    TlsServer server(dir.path());
    HttpClient client(trusting);
    auto res = fetch(client, "https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->body, "secure");
    EXPECT_TRUE(server.saw_sni());
  }
  {
    // Each server handles a single connection, so this block needs its own.
    TlsServer server(dir.path());
    HttpClient client;  // the system store alone does not know this certificate
    auto res = fetch(client, "https://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, HttpErrc::kTls) << res.error().message;
  }
}

TEST(HttpClientTls, RefusesACertificateForAnotherName) {
  test::TempDir dir;
  make_certificate(dir.path(), "DNS:elsewhere.example");
  HttpClientOptions trusting;
  // The issuer is accepted here, which leaves the mismatch between localhost and elsewhere.example
  // as the reason to refuse.
  trusting.extra_ca_file = (dir.path() / "cert.pem").string();
  TlsServer server(dir.path());
  HttpClient client(trusting);
  auto res = fetch(client, "https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrc::kTls) << res.error().message;
}

}  // namespace
}  // namespace kavro::http
