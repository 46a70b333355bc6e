#pragma once
// Helpers for the hosted git tests: the real git run the way a test builds
// its scratch repositories, and small file writers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_git_run.hpp"

namespace kavro::hosted_git::testing {

// git -C dir args with a fixed author; fails the test on a non-zero exit
// unless `may_fail`. Output without trailing line feeds.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args, bool may_fail = false) {
  return test::scratch_git(dir, args, may_fail);
}

// git --git-dir repo args.
inline std::string bare_git(const std::filesystem::path& repo, std::vector<std::string> args, bool may_fail = false) {
  args.insert(args.begin(), {"--git-dir", repo.string()});
  return git(repo.parent_path(), std::move(args), may_fail);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// Entries of a folder, "" when it is missing.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace kavro::hosted_git::testing
