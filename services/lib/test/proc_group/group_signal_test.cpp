// Every signal this program sends to a process group is looked at as it
// goes: the group's leader, whose number is the group's, must be a child of
// this program not yet reaped, a number the kernel gives no other process.
// A group signal sent after the reap could reach a stranger given the
// number since (a group of its own, as every child this library starts is).
// This program alone defines kill(): the library's calls come here.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/child_process.hpp"
#include "proc/fed_child.hpp"
#include "proc/process_runner.hpp"
#include "proc/streaming_child.hpp"
#include "shell_command.hpp"

namespace {

struct GroupSignal {
  pid_t group;
  int signal;
  bool leader_unreaped;
};

std::mutex g_mutex;
std::vector<GroupSignal> g_sent;

std::vector<GroupSignal> take_sent() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_sent, {});
}

}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
  if (pid < -1) {
    const int saved = errno;
    siginfo_t info{};
    const bool unreaped = ::waitid(P_PID, static_cast<id_t>(-pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    errno = saved;
    std::lock_guard lock(g_mutex);
    g_sent.push_back({-pid, sig, unreaped});
  }
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace kavro::proc {
namespace {

using namespace std::chrono_literals;

void wait_ended(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(child.running()) << "the child did not exit in 60 s";
}

TEST(GroupSignals, EachGoesOutWhileTheGroupsLeaderIsUnreaped) {
  // A child alone in its group, and one that has put a process of its own
  // there; each then exits at once, or runs on.
  const std::vector<std::string> starts = {"", "sleep 600 >/dev/null 2>&1 & "};
  const auto exits = [](const std::string& start) { return test::sh(start + "exit 0"); };
  const auto runs_on = [](const std::string& start) { return test::sh(start + "exec sleep 600"); };
  struct Case {
    const char* name;
    std::function<void(const std::string& start)> run;
  };
  const std::vector<Case> cases = {
      {"a run that ends", [&](const std::string& start) { EXPECT_TRUE(run(exits(start))); }},
      {"a run past its time",
       [&](const std::string& start) {
         auto command = runs_on(start);
         command.timeout = 100ms;
         const auto out = run(command);
         ASSERT_TRUE(out);
         EXPECT_TRUE(out->timed_out);
       }},
      {"a run abandoned",
       [&](const std::string& start) {
         const std::atomic<bool> abandoned{true};
         const auto out = run(runs_on(start), abandoned);
         ASSERT_TRUE(out);
         EXPECT_TRUE(out->abandoned);
       }},
      {"a fed child waited for",
       [&](const std::string& start) {
         auto child = FedChild::start(exits(start));
         ASSERT_TRUE(child);
         EXPECT_EQ(child->wait().value_or(-1), 0);
       }},
      {"a fed child dropped", [&](const std::string& start) { EXPECT_TRUE(FedChild::start(exits(start))); }},
      {"a streaming child dropped",
       [&](const std::string& start) { EXPECT_TRUE(StreamingChild::start(exits(start))); }},
      {"a child process stopped while it runs",
       [&](const std::string& start) {
         auto child = ChildProcess::spawn(runs_on(start));
         ASSERT_TRUE(child);
         EXPECT_TRUE(child->signal(SIGCONT));
         EXPECT_EQ(child->stop(SIGTERM, 10s), -1);
         EXPECT_FALSE(child->signal(SIGCONT)) << "a stopped child's number is no longer its own";
       }},
      {"a child process seen ended, then stopped",
       [&](const std::string& start) {
         auto child = ChildProcess::spawn(exits(start));
         ASSERT_TRUE(child);
         wait_ended(*child);
         EXPECT_EQ(child->stop(SIGTERM, 10s), 0);
         EXPECT_FALSE(child->signal(SIGCONT));
       }},
      {"a child process seen ended, then dropped",
       [&](const std::string& start) {
         auto child = ChildProcess::spawn(exits(start));
         ASSERT_TRUE(child);
         wait_ended(*child);
       }},
  };
  for (const auto& c : cases) {
    for (const auto& start : starts) {
      SCOPED_TRACE(std::string(c.name) + (start.empty() ? ", alone" : ", with a process of its own"));
      (void)take_sent();
      c.run(start);
      const auto sent = take_sent();
      EXPECT_FALSE(sent.empty()) << "no signal went to the child's group";
      for (const auto& s : sent) {
        EXPECT_TRUE(s.leader_unreaped) << sigabbrev_np(s.signal) << " went to group " << s.group
                                       << " after its leader was reaped";
      }
    }
  }
}

}  // namespace
}  // namespace kavro::proc
