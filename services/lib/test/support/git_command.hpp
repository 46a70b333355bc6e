#pragma once
// Real git run by a test on its fixture repositories (init, commit, clone,
// rev-parse), through the shell so a test can write the command as a person
// would. Header-only.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace kavro::test {

// Standard output and error of `git -C dir args`; throws when git fails.
inline std::string git_output(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = fmt::format("git -C '{}' {} 2>&1", dir.string(), args);
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error(command + ": " + out);
  return out;
}

}  // namespace kavro::test
