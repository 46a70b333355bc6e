#pragma once
// The real git run in a test's scratch checkout: the hardened git of
// checkouts with the scratch author, failing the test on a non-zero exit
// unless the caller expects one.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_git/hardened_git.hpp"
#include "proc/process_runner.hpp"
#include "scratch_git.hpp"

namespace kavro::test {

// git -C dir args; its standard output untouched.
inline std::string scratch_git_bytes(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                     bool may_fail = false) {
  auto c = hosted_git::hardened_git_command(dir);
  c.args.insert(c.args.end(), args.begin(), args.end());
  set_scratch_git_env(c.env, "Test", "test@example.org");
  auto out = proc::run(c);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  if (!may_fail) {
    EXPECT_TRUE(out->success()) << "git " << args.front() << ": " << out->err;
  }
  return out->out;
}

// scratch_git_bytes without the trailing line feeds.
inline std::string scratch_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                               bool may_fail = false) {
  std::string out = scratch_git_bytes(dir, args, may_fail);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kavro::test
