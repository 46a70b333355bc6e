// The coroutine wrapper of the process runner: results as run() gives them,
// and a child killed when the waiting coroutine gives up on it.

#include "proc/async_run.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/timer.hpp"
#include "shell_command.hpp"
#include "temp_dir.hpp"

namespace kavro::proc {
namespace {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Alive and not a zombie (an orphan nothing reaps may linger as one).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  if (!(stat >> pid_text >> comm >> state)) return false;
  return state != "Z";
}

int read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(AsyncRun, GivesTheRunnersResult) {
  boost::asio::io_context io;
  std::optional<std::expected<Output, Error>> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await run_async(test::sh("echo hi; exit 3")); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->out, "hi\n");
  EXPECT_EQ((*got)->exit_code, 3);
}

// Done once the pid is on file, however slow the child's start: the wait is
// given up only when there is a grandchild to outlive it.
boost::asio::awaitable<void> pid_on_file(std::filesystem::path file) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) co_return;
    co_await async::sleep_for(10ms);
  }
}

TEST(AsyncRun, AWaitThatIsGivenUpKillsTheChild) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  boost::asio::io_context io;
  std::optional<bool> finished_first;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto c = test::sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
        auto raced = co_await (run_async(std::move(c)) || pid_on_file(pid_file));
        finished_first = raced.index() == 0;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(finished_first.has_value());
  EXPECT_FALSE(*finished_first);
  const int pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 6000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace kavro::proc
