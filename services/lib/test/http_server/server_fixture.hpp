#pragma once
// A server on 127.0.0.1 port 0 serving a given handler on two threads,
// stopped (gracefully) when the fixture ends. A driven one runs only when
// the test says: step by step on the test's thread (settle()), until the
// test hands it to the two threads (start()).

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/stop_signal.hpp"
#include "async/task.hpp"
#include "http/server.hpp"

namespace kavro::http::test {

class ServerFixture {
 public:
  struct Driven {};
  explicit ServerFixture(Handler app, ServerOptions options = {}) : ServerFixture(std::move(app), options, Driven{}) {
    start();
  }
  ServerFixture(Handler app, ServerOptions options, Driven) : work_(boost::asio::make_work_guard(io_)) {
    auto bound = Server::bind(io_.get_executor(), "127.0.0.1", 0, options);
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::make_unique<Server>(std::move(*bound));
    task_ = async::spawn(io_.get_executor(), server_->serve(std::move(app), stop_, force_));
  }
  ~ServerFixture() {
    stop_.fire();
    start();
    wait_stopped();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return server_->port(); }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }
  void stop() { stop_.fire(); }
  // A driven server: runs, on this thread, what is ready until nothing is
  // (what the kernel has for it included: a connection waiting to be taken,
  // bytes to read).
  void settle() {
    while (io_.poll() > 0) {
    }
  }
  // From now on the server runs on its two threads.
  void start() {
    if (!threads_.empty()) return;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // After stop(): closes every connection still open at once.
  void force() { force_.fire(); }
  // Blocks until serve() has returned.
  bool wait_stopped() {
    if (stopped_) return true;
    auto r = boost::asio::co_spawn(io_, task_.join(), boost::asio::use_future).get();
    stopped_ = true;
    return r.has_value() && r->has_value();
  }
  // On a strand of its own, as the server's callers run: a wait that races
  // a timer (the drain gate's) must never run both sides at once.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  async::StopSignal stop_;
  async::StopSignal force_;
  async::Task<std::expected<void, ServerError>> task_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace kavro::http::test
