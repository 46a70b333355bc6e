#include "proc/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "life_line.hpp"
#include "proc/child_process.hpp"
#include "proc/fed_child.hpp"
#include "proc/streaming_child.hpp"
#include "shell_command.hpp"
#include "temp_dir.hpp"

namespace kavro::proc {
namespace {

TEST(ProcessRunner, ChildSeesOnlyTheEnvironmentItIsGiven) {
  ::setenv("KAVRO_TEST_SECRET", "s3cret", 1);
  auto c = test::sh("env");
  set_env(c.env, "ONLY_THIS", "1");
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out.find("KAVRO_TEST_SECRET"), std::string::npos);
  EXPECT_NE(out->out.find("ONLY_THIS=1"), std::string::npos);
}

TEST(ProcessRunner, FeedsStdinAndSeparatesStreams) {
  auto c = test::sh("cat; echo oops >&2; exit 3");
  c.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_FALSE(out->input_error) << "all of the input was taken";
}

// A child that leaves without reading its input must not take the caller
// with it: the write into the closed pipe fails, it raises no SIGPIPE.
TEST(ProcessRunner, AChildThatIgnoresItsInputDoesNotKillTheCaller) {
  for (int round = 0; round < 20; ++round) {
    auto c = test::sh("exit 4");
    c.stdin_data = std::string(1 << 20, 'x');
    auto out = run(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 4);
    // A caller learns that its input was cut short, even from a child that
    // reports success.
    EXPECT_EQ(out->input_error, std::optional<int>(EPIPE));
  }
  auto c = test::sh("exec 0<&-; exit 0");
  c.stdin_data = std::string(1 << 20, 'x');
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->input_error, std::optional<int>(EPIPE));
}

// A child fed while it runs: what it was given arrives whole, from memory
// and from a file; one that stopped reading fails the feed instead of
// raising SIGPIPE, and dropping a running one kills it.
TEST(FedChild, StreamsInputAndEndsWithTheChild) {
  test::TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto in_path = dir.path() / "in";
  { std::ofstream(in_path) << std::string(100000, 'f'); }
  auto started = FedChild::start(test::sh("cat > '" + out_path.string() + "'"));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->write_all(std::string(200000, 'm')).has_value());
  const int file = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  auto sent = started->send_file(file);
  ::close(file);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 100000u);
  auto waited = started->wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, 0);
  EXPECT_EQ(std::filesystem::file_size(out_path), 300000u);

  auto quitter = FedChild::start(test::sh("exit 0"));
  ASSERT_TRUE(quitter.has_value());
  std::expected<void, int> fed;
  for (int i = 0; i < 100 && fed; ++i) fed = quitter->write_all(std::string(1 << 16, 'x'));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), EPIPE);
  auto quit = quitter->wait();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ(*quit, 0);

  auto sleeper = FedChild::start(test::sh("exec sleep 600"));
  ASSERT_TRUE(sleeper.has_value());
  sleeper = FedChild{};  // dropped: killed and reaped
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessRunner, CapsOutputButDrainsTheRest) {
  auto c = test::sh("head -c 1000000 /dev/zero");
  c.output_cap = 1000;
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);
}

TEST(ProcessRunner, KeepsTheTailOfAStreamPastItsCap) {
  // 5000 numbered lines on standard error: only the last 64 bytes stay.
  auto c = test::sh("i=0; while [ $i -lt 5000 ]; do echo line$i >&2; i=$((i+1)); done; echo done");
  c.err_limit = proc::StreamLimit{64, proc::Overflow::kKeepTail};
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out, "done\n");
  ASSERT_EQ(out->err.size(), 64u);
  EXPECT_TRUE(out->err.ends_with("line4998\nline4999\n"));
  EXPECT_TRUE(out->err_truncated);
}

TEST(ProcessRunner, AStreamPastAFailingCapKillsTheRun) {
  struct Case {
    std::size_t bytes;
    bool overflowed;
  };
  for (const Case& t : {Case{4096, false}, Case{4097, true}}) {
    test::TempDir dir;
    const auto marker = dir.path() / "late";
    // The writer stays alive afterwards; an overflow must end it and its group.
    auto c = test::sh("head -c " + std::to_string(t.bytes) + " /dev/zero; sleep 1; touch " + marker.string());
    c.out_limit = proc::StreamLimit{4096, proc::Overflow::kFailRun};
    auto out = run(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->overflowed, t.overflowed) << t.bytes;
    EXPECT_EQ(out->out_truncated, t.overflowed) << "the stream that ended the run is named";
    EXPECT_FALSE(out->err_truncated);
    EXPECT_EQ(out->success(), !t.overflowed) << t.bytes;
    EXPECT_LE(out->out.size(), 4096u);
    EXPECT_EQ(std::filesystem::exists(marker), !t.overflowed) << t.bytes;
  }
}

// The limits are the child's own from its first instruction: a shell sees
// them, and this process (whose memory the child borrows until exec) keeps
// its own.
TEST(ProcessRunner, TheChildRunsUnderItsResourceLimits) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  auto c = test::sh("ulimit -v; ulimit -c");
  c.limits = proc::ChildLimits{std::uint64_t{256} << 20, true};
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success()) << out->err;
  EXPECT_EQ(out->out, "262144\n0\n");
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  test::TempDir dir;
  const auto marker = dir.path() / "late";
  // The grandchild would write the marker after the time-out if it survived.
  auto c = test::sh("(sleep 2; touch " + marker.string() + ") & sleep 30");
  c.timeout = std::chrono::milliseconds(200);
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->term_signal, SIGKILL);
  ::sleep(3);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, AChildThatClosesItsOutputsIsStillBoundByTheTimeLimit) {
  auto c = test::sh("exec >&- 2>&-; exec sleep 600");
  c.timeout = std::chrono::milliseconds(300);
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  // Ended by the limit, not by the child's ten minutes.
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->term_signal, SIGKILL);
}

TEST(ProcessRunner, ReportsMissingPrograms) {
  Command c;
  c.program = "kavro-no-such-program";
  c.env = base_environment();
  auto out = run(c);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, Errc::kNotFound);

  c.program = "/etc/passwd";
  out = run(c);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, Errc::kNotFound);
}

TEST(ProcessRunner, RunsInTheGivenDirectory) {
  test::TempDir dir;
  auto c = test::sh("pwd");
  c.cwd = dir.path();
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, dir.path().string() + "\n");
}

// The child shares the caller's memory until it execs: none of the caller's
// handlers may survive into it, and it starts as from a shell whatever the
// calling thread handles, ignores or blocks. The ignored signals are those a
// program started as a background job of a shell ignores (SIGINT, SIGQUIT),
// those a server ignores (SIGPIPE, SIGHUP) and a few no one sets up.
TEST(ProcessRunner, AChildStartsWithDefaultSignalsAndNothingBlocked) {
  struct sigaction handler {};
  handler.sa_handler = +[](int) {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  const std::vector<int> ignored = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE,  SIGALRM,
                                    SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGRTMIN + 3};
  std::vector<struct sigaction> old_ignored(ignored.size());
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    ASSERT_EQ(::sigaction(ignored[i], &ignore, &old_ignored[i]), 0) << ignored[i];
  }
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);

  Command c;
  c.program = "cat";
  c.args = {"/proc/self/status"};
  c.env = base_environment();
  auto out = run(c);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  for (std::size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &old_ignored[i], nullptr);
  ASSERT_TRUE(out.has_value());
  for (const auto* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    const auto at = out->out.find(field);
    ASSERT_NE(at, std::string::npos) << field;
    const auto end = out->out.find('\n', at);
    EXPECT_EQ(out->out.substr(at, end - at), std::string(field) + "\t0000000000000000");
  }
}

TEST(ProcessRunner, AProgramThatCannotBeExecutedIsReportedNotRun) {
  test::TempDir dir;
  const auto program = dir.path() / "not-a-program";
  std::ofstream(program) << "\x7f"
                            "ELF garbage";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Command c;
  c.program = program.string();
  c.env = base_environment();
  auto out = run(c);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, Errc::kSpawnFailed);
  EXPECT_NE(out.error().detail.find("Exec format error"), std::string::npos) << out.error().detail;
}

// The child ignores the polite signal and says so before the stop begins,
// so every run reaches the escalation; it would end by itself, unsignalled,
// only long after a grace that passed without the kill.
TEST(ChildProcess, StopEscalatesToKill) {
  test::TempDir dir;
  const auto log = dir.path() / "log";
  auto c = test::sh("trap '' TERM; echo ignoring TERM; sleep 120");
  auto child = ChildProcess::spawn(c, log);
  ASSERT_TRUE(child.has_value());
  const auto said = [&log] {
    std::ifstream in(log);
    std::string line;
    return std::getline(in, line) && line == "ignoring TERM";
  };
  while (!said() && child->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(child->running()) << "the child ended before the stop";
  EXPECT_EQ(child->stop(SIGTERM, std::chrono::milliseconds(200)), -1);
  EXPECT_EQ(child->term_signal(), SIGKILL) << "no kill came: the child ended by itself once its sleep was over";
  EXPECT_FALSE(child->running());
}

// A child that ends may leave processes of its group behind (a daemon it
// started); they go with it, on every road its end is seen or its handle
// dropped, and only while the child is not yet reaped, so that its number,
// which is the group's, is still its own.
TEST(ProcessGroup, WhatAChildLeftInItsGroupEndsWithIt) {
  using namespace std::chrono_literals;
  const auto wait_ended = [](ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(child.running()) << "the child did not exit in 60 s";
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& script)> run;
  };
  const std::vector<Case> cases = {
      {"run", [](const std::string& script) { EXPECT_TRUE(run(test::sh(script))); }},
      {"a fed child waited for",
       [](const std::string& script) {
         auto child = FedChild::start(test::sh(script));
         ASSERT_TRUE(child);
         EXPECT_EQ(child->wait().value_or(-1), 0);
       }},
      {"a child process seen ended, then dropped",
       [&](const std::string& script) {
         auto child = ChildProcess::spawn(test::sh(script));
         ASSERT_TRUE(child);
         wait_ended(*child);
       }},
      {"a child process seen ended, then stopped",
       [&](const std::string& script) {
         auto child = ChildProcess::spawn(test::sh(script));
         ASSERT_TRUE(child);
         wait_ended(*child);
         EXPECT_EQ(child->stop(SIGTERM, 10s), 0);
       }},
      {"a streaming child dropped",
       [](const std::string& script) {
         auto child = StreamingChild::start(test::sh(script));
         ASSERT_TRUE(child);
         // Dropped once the child has said its word, ended or not.
         char byte = 0;
         const int out = child->take_output();
         EXPECT_EQ(::read(out, &byte, 1), 1);
         ::close(out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LifeLine line(dir.path() / "line");
    // The sleep holds the line, and none of the child's outputs.
    c.run(test::LifeLine::shell_hold(line.path()) + "; sleep 600 >/dev/null 2>&1 & echo left");
    ASSERT_TRUE(line.wait_held(60s)) << "the child never took its line";
    EXPECT_TRUE(line.wait_dropped(60s)) << "what the child left in its group still ran 60 s later";
  }
}

}  // namespace
}  // namespace kavro::proc
