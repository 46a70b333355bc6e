// The coroutine wrapper of the process runner: results as run() gives them,
// and a child killed when the waiting coroutine gives up on it, or when the
// program ends while a wait is left.

#include "proc/async_run.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/timer.hpp"
#include "known_program.hpp"
#include "shell_command.hpp"
#include "temp_dir.hpp"

namespace kavro::proc {
namespace {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The process a script wrote to `file` with its start (test::shell_start_of),
// once it is there: its number alone may be another process's once it ended.
test::KnownProgram read_program(const std::filesystem::path& file, std::string name) {
  for (int i = 0; i < 6000; ++i) {
    auto program = test::program_on_file(file, name);
    if (program.pid > 0) return program;
    std::this_thread::sleep_for(10ms);
  }
  return {std::move(name)};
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
        auto c = test::sh("sleep 30 & echo $! " + test::shell_start_of("$!") + " > '" + pid_file.string() + "'; wait");
        auto raced = co_await (run_async(std::move(c)) || pid_on_file(pid_file));
        finished_first = raced.index() == 0;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(finished_first.has_value());
  EXPECT_FALSE(*finished_first);
  const auto sleeper = read_program(pid_file, "the sleep");
  ASSERT_GT(sleeper.pid, 0);
  ASSERT_NE(sleeper.since, "") << "the script wrote no start of its sleep";
  // Not a zombie either: an orphan nothing reaps may linger as one.
  for (int i = 0; i < 6000 && test::alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::alive(sleeper));
}

// A wait the runtime's stop leaves suspended for good, as a stop leaves a
// conversion's.
boost::asio::awaitable<void> left_waiting(std::filesystem::path pid_file) {
  auto running = run_async(test::sh("echo $$ " + test::shell_start_of("$$") + " > '" + pid_file.string() +
                                    ".sh'; sleep 600 & echo $! " + test::shell_start_of("$!") + " > '" +
                                    pid_file.string() + "'; wait"));
  auto ran = co_await std::move(running);
  static_cast<void>(ran);
}

boost::asio::awaitable<void> ending_main(boost::asio::any_io_executor runtime, std::filesystem::path pid_file,
                                         async::MainExit<int> exit) {
  boost::asio::co_spawn(runtime, left_waiting(pid_file), boost::asio::detached);
  auto started = pid_on_file(pid_file);
  co_await std::move(started);
  co_return co_await exit.settle(0);
}

TEST(AsyncRun, AProgramsEndKillsTheChildOfAWaitLeftAndReapsIt) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  {
    async::Runtime runtime(2);
    const auto ended = async::run_main<int>(
        runtime, [&](async::MainExit<int> exit) { return ending_main(runtime.executor(), pid_file, std::move(exit)); });
    ASSERT_TRUE(ended.has_value()) << ended.error();
  }
  // The run's thread reaped the shell before run_main returned, so the
  // program's exit handlers meet no thread of it; the sleep it started went
  // with the shell's process group.
  const auto shell = read_program(pid_file.string() + ".sh", "the shell");
  ASSERT_GT(shell.pid, 0);
  ASSERT_NE(shell.since, "") << "the script wrote no start of its own";
  EXPECT_EQ(test::still_running(shell), "");
  const auto sleeper = read_program(pid_file, "the sleep");
  ASSERT_GT(sleeper.pid, 0);
  ASSERT_NE(sleeper.since, "") << "the script wrote no start of its sleep";
  for (int i = 0; i < 6000 && test::alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(test::alive(sleeper));
}

}  // namespace
}  // namespace kavro::proc
