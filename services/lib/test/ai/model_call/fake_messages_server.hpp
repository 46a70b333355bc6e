#pragma once
// A stand-in for the messages endpoint on 127.0.0.1 (port 0), on a raw
// socket so the test decides how the reply is cut into chunks. One
// connection per server and a fixed answer, or a script: one answer per
// request in order, over as many kept-alive connections as the client
// opens, each answer's pieces written as they come and a held piece only
// once the test releases it.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    kScript,        // the answers given, one per request
    kNotAStream,    // 200, the given text as a JSON body: no event stream
  };

  // One piece of a scripted answer's event stream.
  struct Piece {
    std::string events;
    bool held = false;  // written only after release()
  };
  using Answer = std::vector<Piece>;

  explicit FakeMessagesServer(std::vector<Answer> script) : FakeMessagesServer(Mode::kScript) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Lets one held piece go out.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    hold_cv_.notify_all();
  }

  using TimePoint = std::chrono::steady_clock::time_point;
  // When each scripted request was read whole, and when its answer's last
  // byte was written, in order: a benchmark's view of the provider's own time.
  [[nodiscard]] std::vector<TimePoint> request_times() const {
    std::lock_guard lock(mutex_);
    return request_times_;
  }
  [[nodiscard]] std::vector<TimePoint> answered_times() const {
    std::lock_guard lock(mutex_);
    return answered_times_;
  }

  // The request bodies received, in order.
  [[nodiscard]] std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  // Blocks until `n` held pieces wait for a release (or were released); false after 120 s.
  bool wait_held(int n) {
    std::unique_lock lock(mutex_);
    return hold_cv_.wait_for(lock, std::chrono::seconds(120), [&] { return holding_ >= n; });
  }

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
    {
      std::lock_guard lock(mutex_);
      hold_cv_.notify_all();
      for (const int open : script_fds_) ::shutdown(open, SHUT_RDWR);
    }
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // Wakes an accept that nobody else will.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    for (auto& t : connections_) t.join();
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

  // Blocks until the client closed the connection; false after 120 s.
  bool wait_peer_closed() {
    std::unique_lock lock(mutex_);
    return closed_cv_.wait_for(lock, std::chrono::seconds(120), [&] { return peer_closed_; });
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

  // One request off the connection: false when it closed first.
  bool read_request(boost::asio::ip::tcp::socket& socket, boost::asio::streambuf& in) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    const std::size_t head_end = asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_end);
    in.consume(head_end);
    const std::size_t length = std::stoul("0" + header_value(head, "Content-Length"));
    if (in.size() < length) asio::read(socket, in, asio::transfer_exactly(length - in.size()), ec);
    if (ec) return false;
    std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
    in.consume(length);
    std::lock_guard lock(mutex_);
    request_times_.push_back(std::chrono::steady_clock::now());
    head_ = head;
    body_ = body;
    bodies_.push_back(std::move(body));
    return true;
  }

  void serve_script(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    // Forgotten before the socket closes, so the destructor never shuts a
    // descriptor number the process has reused.
    struct Forget {
      FakeMessagesServer* self;
      int fd;
      ~Forget() {
        std::lock_guard lock(self->mutex_);
        std::erase(self->script_fds_, fd);
      }
    } forget{this, socket.native_handle()};
    boost::system::error_code ec;
    asio::streambuf in;
    while (!stopping_ && read_request(socket, in)) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        const auto n = static_cast<std::size_t>(requests_.load());
        if (n < script_.size()) answer = script_[n];
      }
      ++requests_;
      if (answer.empty()) {
        asio::write(socket,
                    asio::buffer(std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")), ec);
        continue;
      }
      asio::write(socket,
                  asio::buffer(std::string(
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")),
                  ec);
      for (const auto& piece : answer) {
        if (piece.held) {
          std::unique_lock lock(mutex_);
          const int mine = ++holding_;
          hold_cv_.notify_all();
          hold_cv_.wait(lock, [&] { return stopping_ || released_ >= mine; });
          if (stopping_) return;
        }
        asio::write(socket, asio::buffer(chunk(piece.events)), ec);
        if (ec) return;
      }
      asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      answered_times_.push_back(std::chrono::steady_clock::now());
    }
  }

  void serve() {
    namespace asio = boost::asio;
    if (mode_ == Mode::kScript) {
      while (!stopping_) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        script_fds_.push_back(socket.native_handle());
        connections_.emplace_back([this, s = std::move(socket)]() mutable { serve_script(std::move(s)); });
      }
      return;
    }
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
      case Mode::kScript:
        break;
      case Mode::kNotAStream:
        asio::write(socket,
                    asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             events_.size(), events_)),
                    ec);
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
  std::condition_variable hold_cv_;
  std::string head_, body_;
  bool peer_closed_ = false;
  std::vector<Answer> script_;
  std::vector<std::string> bodies_;
  std::vector<TimePoint> request_times_;
  std::vector<TimePoint> answered_times_;
  std::vector<int> script_fds_;
  std::vector<std::thread> connections_;
  int holding_ = 0;
  int released_ = 0;
  std::thread thread_;
};

}  // namespace kavro::ai::test
