// A child dies with the program that started it, and not before: the kernel
// sends a child's parent-death signal when the thread that started it ends,
// whichever thread that was.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "life_line.hpp"
#include "proc/child_process.hpp"
#include "shell_command.hpp"
#include "temp_dir.hpp"

namespace kavro::proc {
namespace {

using namespace std::chrono_literals;

// Starts `command` on a thread of its own, which has ended, its exit and
// all, when this returns.
ChildProcess spawn_on_a_thread_that_ends(const Command& command, const std::filesystem::path& log) {
  std::optional<std::expected<ChildProcess, Error>> spawned;
  pid_t thread = 0;
  std::thread([&] {
    thread = ::gettid();
    spawned = ChildProcess::spawn(command, log);
  }).join();
  // A joined thread may still be on its way out of the kernel, where a
  // parent-death signal is sent; its task is let go only after that.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(std::filesystem::exists(task)) << "the thread's task was still there after 60 s";
  if (!spawned || !*spawned) throw std::runtime_error("the child did not start");
  return std::move(**spawned);
}

bool log_says(const std::filesystem::path& log, const std::string& word) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line == word) return true;
  }
  return false;
}

// The child answers SIGUSR1 by exiting 7, which only a child that still
// runs can do: one the end of its thread killed has SIGKILL on its way.
TEST(ParentDeath, AChildStartedOnAThreadThatEndedLivesOn) {
  test::TempDir dir;
  const auto log = dir.path() / "log";
  auto child = spawn_on_a_thread_that_ends(
      test::sh("trap 'echo answered; exit 7' USR1; echo ready; while :; do sleep 60 & wait $!; done"), log);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!log_says(log, "ready") && child.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(child.running()) << "the child ended (signal " << child.term_signal()
                               << ") once the thread that started it had ended";
  ASSERT_TRUE(log_says(log, "ready")) << "the child said nothing in 60 s";
  ASSERT_TRUE(child.signal(SIGUSR1));
  while (child.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(child.stop(SIGKILL, 0ms), 7) << "ended by signal " << child.term_signal() << " instead of answering";
  EXPECT_TRUE(log_says(log, "answered"));
}

// The program that dies is this test's own, run again in a process of its
// own (gtest's death test), which starts the child on a thread that ends and
// then exits. That copy runs this body from its start, so it takes the line
// the first run made from the environment.
TEST(ParentDeath, AChildStartedOnAThreadThatEndedDiesWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kLine = "KAVRO_TEST_PARENT_DEATH_LINE";
  const char* const given = std::getenv(kLine);
  test::TempDir dir;
  std::optional<test::LifeLine> line;
  if (given == nullptr) {
    line.emplace(dir.path() / "line");
    ::setenv(kLine, line->path().c_str(), 1);
  }
  const std::string path = given != nullptr ? given : line->path().string();
  EXPECT_EXIT(
      {
        // Neither stopped nor dropped: only the program's end can end it.
        const auto log = dir.path() / "log";
        auto* child = new ChildProcess(spawn_on_a_thread_that_ends(
            test::sh(test::LifeLine::shell_hold(path) + "; echo ready; exec sleep 600"), log));
        // The program ends once the child holds its line.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!log_says(log, "ready") && child->running() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        std::_Exit(child->running() ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  ::unsetenv(kLine);
  ASSERT_TRUE(line->wait_held(60s)) << "the child never took its line";
  EXPECT_TRUE(line->wait_dropped(60s)) << "the child still ran 60 s after the program that started it ended";
}

}  // namespace
}  // namespace kavro::proc
