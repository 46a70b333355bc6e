#pragma once
// A loopback TCP proxy whose connections a test can cut, to drop a peer's
// connection without stopping the peer.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavro::test {

class TcpProxy {
 public:
  explicit TcpProxy(int upstream_port)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), upstream_port_(upstream_port) {
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpProxy() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      close_all();
    });
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

  // Closes every open connection (both sides); new ones are still accepted.
  void cut() {
    // Blocks until the io thread has closed the sockets, so a test can rely on the cut once this
    // returns. Called on the io thread itself it would wait forever.
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      close_all();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Pair {
    explicit Pair(boost::asio::io_context& io) : client(io), upstream(io) {}
    tcp::socket client;
    tcp::socket upstream;
  };

  void close_all() {
    for (auto& p : pairs_) {
      boost::system::error_code ignored;
      p->client.close(ignored);
      p->upstream.close(ignored);
    }
    // Running pipes hold their own shared_ptr, so the sockets outlive this until their pending
    // operations fail and the coroutines end.
    pairs_.clear();
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto pair = std::make_shared<Pair>(io_);
      pair->client = std::move(socket);
      auto [cec] = co_await pair->upstream.async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(upstream_port_)},
          boost::asio::as_tuple(boost::asio::use_awaitable));
      // A client whose upstream cannot be reached is dropped with its pair and not counted.
      if (cec) continue;
      ++accepted_;
      pairs_.push_back(pair);
      boost::asio::co_spawn(io_, pipe(pair, true), boost::asio::detached);
      boost::asio::co_spawn(io_, pipe(pair, false), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> pipe(std::shared_ptr<Pair> pair, bool up) {
    auto& from = up ? pair->client : pair->upstream;
    auto& to = up ? pair->upstream : pair->client;
    char buf[16384];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await boost::asio::async_write(to, boost::asio::buffer(buf, n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Ends only the sending side, so the opposite pipe can still deliver a reply after the client
    // has finished sending.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int upstream_port_;
  std::atomic<int> accepted_{0};
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace kavro::test
