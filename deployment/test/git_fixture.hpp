#pragma once
// A throw-away git repository made with the real git, for tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_git_run.hpp"

namespace kavro::deployment::testing {

// Git runs fail the test on a non-zero exit unless `may_fail`.
// Runs git in `dir` and returns its output untouched.
inline std::string git_bytes(const std::filesystem::path& dir, std::vector<std::string> args, bool may_fail = false) {
  return test::scratch_git_bytes(dir, args, may_fail);
}

// git_bytes without the trailing line feeds.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args, bool may_fail = false) {
  return test::scratch_git(dir, args, may_fail);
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
