// A program known by its pid and start: the program itself is signalled and
// taken for running; a stranger, a live process whose number is recorded
// with another start (as an ended program's number comes to another
// process), is neither, and hears nothing.

#include "known_program.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/child_process.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

proc::ChildProcess started(const std::string& script) {
  proc::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.env = proc::base_environment();
  auto child = proc::ChildProcess::spawn(command);
  EXPECT_TRUE(child) << child.error().detail;
  return child ? std::move(*child) : proc::ChildProcess();
}

// The stand-in's number is the program's, its start one tick later.
KnownProgram stranger_to(const KnownProgram& program) {
  return {"a stranger", program.pid, std::to_string(std::stoull(program.since) + 1)};
}

TEST(KnownProgram, OnlyTheProgramItselfIsSignalledOrTakenForRunning) {
  TempDir dir;
  const auto file = dir.path() / "pid";
  // It writes itself down as a script does, then waits for its SIGTERM.
  auto child = started("echo $$ " + shell_start_of("$$") + " > '" + file.string() + "'; exec sleep 600");
  ASSERT_GT(child.pid(), 0);
  auto written = program_on_file(file, "the program");
  for (int i = 0; i < 6000 && written.since.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    written = program_on_file(file, "the program");
  }
  const auto program = child_program("the program", ::getpid(), child.pid());
  ASSERT_NE(program.since, "");
  EXPECT_EQ(written, program) << "the start a script writes is the one /proc gives";
  EXPECT_EQ(child_program("the program", ::getpid() + 1, child.pid()).since, "") << "another's child is not known";

  struct Case {
    const char* name;
    KnownProgram known;
    bool itself;
  };
  const std::vector<Case> cases = {
      {"the program", program, true},
      {"a stranger with its number", stranger_to(program), false},
      {"a program whose start was not known", {"unknown", program.pid, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alive(c.known), c.itself);
    EXPECT_EQ(still_running(c.known).empty(), !c.itself) << still_running(c.known);
    // The program itself is sent one that leaves it running; the others one
    // that would end it, had it come.
    EXPECT_EQ(signal_program(c.known, c.itself ? SIGCONT : SIGTERM), c.itself);
    EXPECT_TRUE(child.running()) << "the program heard a signal meant for another";
  }

  // Ended and not yet waited for: it still holds its number.
  ASSERT_TRUE(signal_program(program, SIGTERM));
  for (int i = 0; i < 6000 && child.running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(child.running()) << "the program did not end by its SIGTERM";
  EXPECT_NE(still_running(program), "") << "a zombie counts as running: nobody waited for it";
  EXPECT_FALSE(alive(program));
  // Reaped: its number is free for another.
  EXPECT_EQ(child.stop(SIGKILL, 0ms), -1);
  EXPECT_EQ(still_running(program), "");
  EXPECT_FALSE(alive(program));
  EXPECT_FALSE(signal_program(program, SIGCONT));
}

}  // namespace
}  // namespace kavro::test
