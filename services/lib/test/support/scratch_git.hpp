#pragma once
// The environment of the git a test runs itself to build scratch
// repositories: a fixed author, no sample hooks copied into a new
// repository, and no housekeeping child started after each commit.

#include "proc/command.hpp"

namespace kavro::test {

inline void set_scratch_git_env(proc::Environment& env, const char* name, const char* email) {
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) proc::set_env(env, k, name);
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) proc::set_env(env, k, email);
  proc::set_env(env, "GIT_CONFIG_COUNT", "3");
  proc::set_env(env, "GIT_CONFIG_KEY_0", "maintenance.auto");
  proc::set_env(env, "GIT_CONFIG_VALUE_0", "false");
  proc::set_env(env, "GIT_CONFIG_KEY_1", "gc.auto");
  proc::set_env(env, "GIT_CONFIG_VALUE_1", "0");
  proc::set_env(env, "GIT_CONFIG_KEY_2", "init.templateDir");
  proc::set_env(env, "GIT_CONFIG_VALUE_2", "");
}

}  // namespace kavro::test
