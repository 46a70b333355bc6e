#pragma once
// The one way module git starts git: which program, which options come
// first, the environment the child sees, how output is collected and how a
// failure is worded. Every run blocks its thread until git has exited.
//
// The environment is cleared, never the service's: PATH, the locale, a
// private empty HOME, no system or user git configuration, no prompts, ssh
// without user configuration, agents or interactive questions, git's
// low-speed limits so a stalled remote ends the run, and core.symlinks off.
// The host's proxy and CA variables pass through when set.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "proc/command.hpp"

namespace kavro::git_run {

struct GitIdentity {
  std::string name;
  std::string email;
};

// The identity of commands that record no person's work.
inline constexpr std::string_view kDefaultIdentityName = "module-admin";
inline constexpr std::string_view kDefaultIdentityEmail = "module-admin@kavro.localhost";
[[nodiscard]] GitIdentity default_identity();

// The ssh command of every git run.
inline constexpr std::string_view kGitSshCommand =
    "ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o ServerAliveInterval=15 "
    "-o ServerAliveCountMax=4";

// The cleared environment every git child starts from (see the file comment).
[[nodiscard]] proc::Environment git_environment();

// Appends one command-scope setting (GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n)
// after those `env` already carries, so none of them is lost.
void add_git_config(proc::Environment& env, std::string_view key, std::string_view value);

// "-c user.name=…", "-c user.email=…" (sanitised), "--git-dir", "--work-tree",
// then `args`; program "git", standard input empty. Nothing is started.
[[nodiscard]] proc::Command git_command_with_identity(const ModuleGitPaths& paths, const GitIdentity& identity,
                                                      std::vector<std::string> args);

struct GitRawOutput {
  std::string out;
  std::string err;
};

// Runs a prepared git command: git_unavailable_error when it cannot start or
// its output cannot be held; git_failed_error (with `args` and standard
// error decoded lossily) when it exits unsuccessfully.
[[nodiscard]] std::expected<GitRawOutput, ModuleGitError> run_prepared_git(const proc::Command& command,
                                                                           const std::vector<std::string>& args);

// Raw output of a successful run.
[[nodiscard]] std::expected<GitRawOutput, ModuleGitError> run_git_output(const ModuleGitPaths& paths,
                                                                         const GitIdentity& identity,
                                                                         std::vector<std::string> args);

// Standard output as text; git_non_utf8_error when it is not UTF-8.
[[nodiscard]] std::expected<std::string, ModuleGitError> run_git(const ModuleGitPaths& paths,
                                                                 const GitIdentity& identity,
                                                                 std::vector<std::string> args);

// As run_git, with `input` on standard input (written while both outputs are
// drained, so large input and output cannot block each other).
[[nodiscard]] std::expected<std::string, ModuleGitError> run_module_git_with_input(const ModuleGitPaths& paths,
                                                                                   const GitIdentity& identity,
                                                                                   std::vector<std::string> args,
                                                                                   std::optional<std::string> input);

// True when HEAD names a commit; any failure gives false.
[[nodiscard]] bool has_head_commit(const ModuleGitPaths& paths);

}  // namespace kavro::git_run
