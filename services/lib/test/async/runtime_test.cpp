// The end of a program's main task: its outcome is handed over while its
// frame is alive, and the runtime's threads are joined before anything the
// frame lent another task could be freed.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace kavro::runtime_test {
namespace {

namespace asio = boost::asio;

// Set by the destructor of what the main task lends; read by the borrower
// instead of the lent object, which a faulty end would have freed.
std::atomic<bool> g_lent_alive{false};
std::atomic<bool> g_read_freed{false};
std::atomic<long> g_reads{0};

struct Lent {
  int value = 41;
  Lent() { g_lent_alive = true; }
  ~Lent() {
    g_lent_alive = false;
    // A borrower on another thread gets every chance to run meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

asio::awaitable<void> borrower(const Lent& lent) {
  for (;;) {
    if (!g_lent_alive) g_read_freed = true;
    g_reads += lent.value > 0 ? 1 : 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// The borrower runs on the runtime itself, off the main task's strand.
asio::awaitable<void> lending_main(asio::any_io_executor runtime, async::MainExit<int> exit) {
  Lent lent;
  asio::co_spawn(runtime, borrower(lent), asio::detached);
  while (g_reads < 100) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await exit.settle(lent.value + 1);
}

TEST(RunMain, JoinsTheThreadsBeforeTheMainTasksStateCanGo) {
  async::Runtime runtime(4);
  const auto outcome = async::run_main<int>(
      runtime, [&runtime](async::MainExit<int> exit) { return lending_main(runtime.executor(), std::move(exit)); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, 42);
  EXPECT_FALSE(g_read_freed);
  // The main task's frame was never destroyed, and no thread runs the
  // borrower any more.
  EXPECT_TRUE(g_lent_alive);
  const long reads = g_reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_reads, reads);
}

asio::awaitable<void> throwing_main(async::MainExit<int>) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("start-up broke");
}

asio::awaitable<void> unsettled_main(async::MainExit<int>) { co_return; }

TEST(RunMain, AMainThatThrowsOrNeverSettlesGivesAText) {
  {
    async::Runtime runtime(2);
    EXPECT_EQ(async::run_main<int>(runtime, throwing_main), std::unexpected(std::string("start-up broke")));
  }
  async::Runtime runtime(1);
  EXPECT_EQ(async::run_main<int>(runtime, unsettled_main), std::unexpected(std::string(async::kMainEndedUnsettled)));
}

}  // namespace
}  // namespace kavro::runtime_test
