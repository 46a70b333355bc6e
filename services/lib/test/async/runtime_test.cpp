// The end of a program's main task: its outcome is handed over while its
// frame is alive, the runtime's threads are joined before anything the
// frame lent another task could be freed, and the blocking work under way
// ends before the program's exit handlers can run.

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

#include "async/blocking.hpp"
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

// Blocking work whose waiter is left behind at the end, as a capture is at a
// stop: it is still running when the main task settles.
std::atomic<bool> g_settling{false};
std::atomic<bool> g_work_ended{false};

asio::awaitable<void> waiter_left_behind() {
  auto running = async::run_blocking([] {
    while (!g_settling) std::this_thread::yield();
    // The end of run_main gets every chance to come first meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_work_ended = true;
    return 0;
  });
  auto ran = co_await std::move(running);
  static_cast<void>(ran);
}

asio::awaitable<void> leaving_main(asio::any_io_executor runtime, async::MainExit<int> exit) {
  asio::co_spawn(runtime, waiter_left_behind(), asio::detached);
  g_settling = true;
  co_return co_await exit.settle(0);
}

TEST(RunMain, WaitsForTheBlockingWorkUnderWayBeforeItReturns) {
  async::Runtime runtime(2);
  const auto outcome = async::run_main<int>(
      runtime, [&runtime](async::MainExit<int> exit) { return leaving_main(runtime.executor(), std::move(exit)); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The program's exit handlers, which run next, meet no work of the pool.
  EXPECT_TRUE(g_work_ended);
}

}  // namespace
}  // namespace kavro::runtime_test
