/*
 * Builds git commands for an ordinary checkout and runs them. The environment goes into the
 * command, the command gets the caller's arguments after its -C prefix, and the finished run comes
 * back as it is. An unsuccessful exit is therefore still a value, and callers must look at the
 * status themselves.
 */
#include "hosted_git/hardened_git.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "fs/private_home.hpp"

namespace kavro::hosted_git {
namespace {

constexpr const char* kHardenedGitProgram = "/usr/bin/git";

}  // namespace

proc::Environment hardened_git_environment() {
  auto env = proc::base_environment();
  proc::set_env(env, "HOME", fs::private_empty_home());
  proc::set_env(env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  proc::set_env(env, "GIT_NO_LAZY_FETCH", "1");
  proc::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  return env;
}

proc::Command hardened_git_command(const std::filesystem::path& directory) {
  proc::Command c;
  c.program = kHardenedGitProgram;
  c.args = {"-C", directory.string()};
  c.env = hardened_git_environment();
  return c;
}

std::expected<proc::Output, error::LibError> run_hardened_git(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& args) {
  auto c = hardened_git_command(directory);
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto out = proc::run(c);
  if (!out) {
    return std::unexpected(
        error::IoError::custom(out.error().detail.empty() ? "git could not be started" : out.error().detail));
  }
  return std::move(*out);
}

bool has_git_entry(const std::filesystem::path& directory) {
  // With the error code overload, a folder that cannot be inspected counts as having no entry
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(directory / ".git", ec);
}

bool git_object_exists(const std::filesystem::path& directory, std::string_view object) {
  // The ^{commit} suffix makes git peel an annotated tag to its commit, while a tree or blob id
  // fails.
  auto out = run_hardened_git(directory, {"cat-file", "-e", std::string(object) + "^{commit}"});
  return out && out->success();
}

}  // namespace kavro::hosted_git
