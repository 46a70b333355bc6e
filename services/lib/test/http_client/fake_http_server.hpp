#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for failure paths the real peers
// cannot produce: each request gets the reply a handler chooses (status,
// body, delay, close, hang, drop). Records every request with its time.
// One thread per connection, blocking I/O: simple and deterministic.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kavro::test {

// A loopback port bound and not listening: a connection to it is refused,
// and no other program can take it while it is held (a port given back and
// asked for again was taken under load). A FakeHttpServer built on it
// listens there later.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // No SO_REUSEADDR: with it, another socket that sets it could bind the
    // same port while neither listens.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "bind");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  HeldPort& operator=(HeldPort&&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bound socket, given to whoever listens on it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class FakeHttpServer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int connection = 0;
    Clock::time_point at;
    [[nodiscard]] std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, name)) return v;
      }
      return {};
    }
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool close = false;      // answer, then close the connection
    bool hang = false;       // never answer (until the server stops)
    bool drop = false;       // close without answering
    bool truncate = false;   // announce the body, send half, close
    bool stay_open = false;  // send the body as one chunk of a chunked answer, then neither end nor close
    bool endless = false;    // send the body as a chunk again every 10 ms until the client or the server stops
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHttpServer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    start();
  }

  // Listens on a port held until now, so nothing else took it meanwhile.
  FakeHttpServer(Handler handler, HeldPort held) : handler_(std::move(handler)), acceptor_(io_) {
    acceptor_.assign(boost::asio::ip::tcp::v4(), held.release());
    start();
  }

  ~FakeHttpServer() { stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void stop() {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void start() {
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  struct Conn {
    int fd;
    std::thread thread;
  };

  void accept_loop() {
    while (!stopped_) {
      boost::system::error_code ec;
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) return;
      const int id = ++connections_;
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      conns_.push_back(Conn{socket->native_handle(), std::thread([this, socket, id] { serve(*socket, id); })});
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket, int id) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (!stopped_) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) break;
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.body = req.body();
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.connection = id;
      r.at = Clock::now();
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      const Reply reply = handler_(r);
      if (reply.delay.count() > 0 || reply.hang) {
        std::unique_lock lock(mutex_);
        if (reply.hang) {
          wake_.wait(lock, [this] { return stopped_.load(); });
        } else {
          wake_.wait_for(lock, reply.delay, [this] { return stopped_.load(); });
        }
      }
      if (reply.drop || reply.hang) break;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(!reply.close);
      res.prepare_payload();
      if (reply.endless || reply.stay_open) {
        // A chunked answer that never ends: the body is one chunk, sent
        // once (stay_open) or again every 10 ms (endless).
        res.erase(http::field::content_length);
        res.chunked(true);
        http::response_serializer<http::string_body> sr{res};
        http::write_header(socket, sr, ec);
        std::ostringstream chunk;
        chunk << std::hex << reply.body.size() << "\r\n" << reply.body << "\r\n";
        const auto bytes = chunk.str();
        for (bool again = !reply.body.empty(); again && !ec; again = reply.endless) {
          boost::asio::write(socket, boost::asio::buffer(bytes), ec);
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopped_.load(); })) break;
        }
        std::unique_lock lock(mutex_);
        if (!reply.endless || !ec) wake_.wait(lock, [this] { return stopped_.load(); });
        break;
      }
      if (reply.truncate) {
        http::response_serializer<http::string_body> sr{res};
        http::write_header(socket, sr, ec);
        boost::asio::write(socket, boost::asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
        break;
      }
      http::write(socket, res, ec);
      if (ec || reply.close) break;
    }
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Request> requests_;
  std::list<Conn> conns_;
};

}  // namespace kavro::test
