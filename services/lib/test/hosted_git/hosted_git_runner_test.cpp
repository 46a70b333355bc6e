/*
 * Checks how the server's git is started and how its results are read back: the command's fixed
 * program and environment, the strict run that turns a non-zero exit into an error, and the
 * clean-up of output text.
 */
#include "hosted_git/hosted_git_runner.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kavro::hosted_git {
namespace {

TEST(HostedGitRunnerTest, RunsAFixedGitWithOnlyItsThreeSettings) {
  ::setenv("KAVRO_RUNNER_PROBE", "s3cret", 1);
  ::setenv("GIT_DIR", "/elsewhere", 1);
  // Built while both variables are set. An inherited GIT_DIR would point git at another
  // repository, so the exact comparison below must find neither.
  const auto command = hosted_git_command();
  ::unsetenv("KAVRO_RUNNER_PROBE");
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(command.program, "/usr/bin/git");
  const proc::Environment want{
      {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_TERMINAL_PROMPT", "0"}};
  EXPECT_EQ(command.env, want);
  EXPECT_TRUE(command.args.empty());
}

TEST(HostedGitRunnerTest, StrictRunsNameTheirArgumentsOnFailure) {
  auto ok = run_hosted_git_strict({"hash-object", "--stdin"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");  // the empty blob

  auto failed = run_hosted_git_strict({"--git-dir", "/nonexistent/x.git", "config", "a.b", "c"});
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().text();
  EXPECT_TRUE(text.starts_with("database: git --git-dir /nonexistent/x.git config a.b c: ")) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(HostedGitRunnerTest, OutputTextIsLossyAndTrimmed) {
  EXPECT_EQ(git_output_text("  abc\n"), "abc");
  // The literal is split because \xff followed by b would be read as one longer hex escape. The
  // invalid byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(git_output_text("a\xff"
                            "b\n\n"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(git_output_text("\n \t"), "");
}

}  // namespace
}  // namespace kavro::hosted_git
