#pragma once
// A stand-in for the messages endpoint on 127.0.0.1 (port 0), on a raw
// socket so the test decides how the reply is cut into chunks. One
// connection per server; what it answers is fixed when it is made.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace kavro::ai::test {

class FakeMessagesServer {
 public:
  enum class Mode {
    kTranscript,    // 200, the given event text in two chunks cut at `cut`
    kUnauthorized,  // 401 whose error message quotes the key it was sent
    kRedirect,      // 302 elsewhere
    kStall,         // 200, the given event text, then nothing until the peer leaves
    kErrorStall,    // 500 announcing a body it never finishes
  };

  FakeMessagesServer(Mode mode, std::string events = {}, std::size_t cut = 0)
      : mode_(mode), events_(std::move(events)), cut_(cut), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeMessagesServer() {
    stopping_ = true;
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // Wakes an accept that nobody else will.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }

  [[nodiscard]] std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] std::string head() const {
    std::lock_guard lock(mutex_);
    return head_;
  }
  [[nodiscard]] std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }

  // Blocks until the client closed the connection; false after 30 s.
  bool wait_peer_closed() {
    std::unique_lock lock(mutex_);
    return closed_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return peer_closed_; });
  }

 private:
  static std::string header_value(const std::string& head, std::string_view name) {
    const auto at = head.find(std::string("\r\n") + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }

  static std::string chunk(std::string_view data) {
    return data.empty() ? std::string() : fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  }

  void serve() {
    namespace asio = boost::asio;
    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec || stopping_) return;
    fd_ = socket.native_handle();
    asio::streambuf in;
    const std::size_t head_end = asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string received(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    std::string head = received.substr(0, head_end);
    const std::size_t length = std::stoul("0" + header_value(head, "Content-Length"));
    std::string body = received.substr(head_end);
    if (body.size() < length) {
      std::string rest(length - body.size(), '\0');
      asio::read(socket, asio::buffer(rest), ec);
      body += rest;
    }
    {
      std::lock_guard lock(mutex_);
      head_ = head;
      body_ = body;
    }
    ++requests_;

    const std::string stream_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (mode_) {
      case Mode::kTranscript: {
        // Two writes with a flush between: the cut reaches the client as two
        // chunks of the body.
        asio::write(socket, asio::buffer(stream_head + chunk(events_.substr(0, cut_))), ec);
        asio::write(socket, asio::buffer(chunk(events_.substr(cut_)) + "0\r\n\r\n"), ec);
        break;
      }
      case Mode::kUnauthorized: {
        const std::string error = fmt::format(
            R"({{"type":"error","error":{{"type":"authentication_error","message":"invalid x-api-key: {}"}}}})",
            header_value(head, "x-api-key"));
        asio::write(socket,
                    asio::buffer(fmt::format("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             error.size(), error)),
                    ec);
        break;
      }
      case Mode::kRedirect:
        asio::write(socket,
                    asio::buffer(std::string("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.invalid/v1/messages\r\n"
                                             "Content-Length: 0\r\n\r\n")),
                    ec);
        break;
      case Mode::kStall:
        asio::write(socket, asio::buffer(stream_head + chunk(events_)), ec);
        break;
      case Mode::kErrorStall:
        asio::write(
            socket,
            asio::buffer(std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error\":")),
            ec);
        break;
    }
    // Waits for the client to leave (or the server to stop).
    char byte;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    std::lock_guard lock(mutex_);
    peer_closed_ = true;
    closed_cv_.notify_all();
  }

  Mode mode_;
  std::string events_;
  std::size_t cut_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> fd_{-1};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::condition_variable closed_cv_;
  std::string head_, body_;
  bool peer_closed_ = false;
  std::thread thread_;
};

}  // namespace kavro::ai::test
