#include "proc/process_runner.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "proc/child_process.hpp"
#include "temp_dir.hpp"

namespace kavro::proc {
namespace {

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.env = base_environment();
  return c;
}

TEST(ProcessRunner, ChildSeesOnlyTheEnvironmentItIsGiven) {
  ::setenv("KAVRO_TEST_SECRET", "s3cret", 1);
  auto c = sh("env");
  set_env(c.env, "ONLY_THIS", "1");
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out.find("KAVRO_TEST_SECRET"), std::string::npos);
  EXPECT_NE(out->out.find("ONLY_THIS=1"), std::string::npos);
}

TEST(ProcessRunner, FeedsStdinAndSeparatesStreams) {
  auto c = sh("cat; echo oops >&2; exit 3");
  c.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err, "oops\n");
}

// A child that leaves without reading its input must not take the caller
// with it: the write into the closed pipe fails, it raises no SIGPIPE.
TEST(ProcessRunner, AChildThatIgnoresItsInputDoesNotKillTheCaller) {
  for (int round = 0; round < 20; ++round) {
    auto c = sh("exit 4");
    c.stdin_data = std::string(1 << 20, 'x');
    auto out = run(c);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 4);
  }
}

TEST(ProcessRunner, CapsOutputButDrainsTheRest) {
  auto c = sh("head -c 1000000 /dev/zero");
  c.output_cap = 1000;
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  test::TempDir dir;
  const auto marker = dir.path() / "late";
  // The grandchild would write the marker after the time-out if it survived.
  auto c = sh("(sleep 2; touch " + marker.string() + ") & sleep 30");
  c.timeout = std::chrono::milliseconds(200);
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->term_signal, SIGKILL);
  ::sleep(3);
  EXPECT_FALSE(std::filesystem::exists(marker));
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
  auto c = sh("pwd");
  c.cwd = dir.path();
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, dir.path().string() + "\n");
}

TEST(ChildProcess, StopEscalatesToKill) {
  test::TempDir dir;
  auto c = sh("trap '' TERM; echo up; sleep 30");
  auto child = ChildProcess::spawn(c, dir.path() / "log");
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->running());
  const auto started = std::chrono::steady_clock::now();
  child->stop(SIGTERM, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(child->running());
}

}  // namespace
}  // namespace kavro::proc
