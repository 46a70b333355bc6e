#pragma once
// A throw-away git repository made with the real git, for tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/detail/git_source.hpp"
#include "hosted_git/hardened_git.hpp"
#include "proc/process_runner.hpp"
#include "scratch_git.hpp"

namespace kavro::deployment::testing {

// Git runs fail the test on a non-zero exit unless `may_fail`.
// Runs git in `dir` and returns its output untouched.
inline std::string git_bytes(const std::filesystem::path& dir, std::vector<std::string> args, bool may_fail = false) {
  proc::Command c;
  c.program = "git";
  c.args = {"-C", dir.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = hosted_git::hardened_git_environment();
  test::set_scratch_git_env(c.env, "Test", "test@example.org");
  auto out = proc::run(c);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  if (!may_fail) {
    EXPECT_TRUE(out->success()) << "git " << args.front() << ": " << out->err;
  }
  return out->out;
}

// git_bytes without the trailing line feeds.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args, bool may_fail = false) {
  std::string out = git_bytes(dir, std::move(args), may_fail);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline void write(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The origin is written into the configuration as `git remote add` writes
// it, which saves a git run per repository.
inline void init_repo(const std::filesystem::path& dir, const std::string& origin) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  std::ofstream(dir / ".git/config", std::ios::binary | std::ios::app)
      << "[remote \"origin\"]\n\turl = " << origin << "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
}

// Commits everything and returns the commit id.
inline std::string commit_all(const std::filesystem::path& dir, const std::string& message = "c") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
  return git(dir, {"rev-parse", "HEAD"});
}

}  // namespace kavro::deployment::testing
