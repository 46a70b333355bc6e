/*
 * Builds git child processes for a module's repository, runs them and turns the outcome into
 * output or a ModuleGitError. git_command_with_identity assembles arguments, environment and
 * limits; run_prepared_git starts that command, waits for it and sorts the failures.
 * run_git_output, run_git and run_module_git_with_input join these two steps and differ in whether
 * the output must be UTF-8 and whether input is fed. The caller's arguments travel twice, inside
 * the command and beside it, because a failure is worded from the caller's own list.
 */
#include "git_run/git_runner.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "fs/private_home.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::git_run {
namespace {

// Git runs are bounded by the runner, but generously: a large clone over a
// slow link must finish, while the low-speed limits end a stalled transfer.
constexpr auto kGitRunBound = std::chrono::hours(1);
// Output is held whole; this only stops a runaway child from exhausting memory.
constexpr std::size_t kGitOutputCap = std::size_t{512} << 20;
// A transfer slower than this many bytes per second ...
constexpr std::string_view kLowSpeedLimit = "1000";
// ... for this many seconds is abandoned.
constexpr std::string_view kLowSpeedTime = "60";

// The first `limit` characters of `text` that `drop` does not refuse.
template <typename Drop>
std::string copy_characters(std::string_view text, std::size_t limit, Drop drop) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  // The limit counts kept characters, not bytes, so a cut falls between characters and never
  // inside one. Refused characters do not use it up: with limit 2 and '<' refused, "<ab>c" gives
  // "ab".
  while (pos < text.size() && copied < limit) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past what it read, so start to pos spans one character's bytes.
    // Where it yields no code point the bytes are kept, as `drop` is asked only about decoded
    // ones.
    auto cp = text::next_code_point(text, pos);
    if (cp && drop(*cp)) continue;
    out.append(text.substr(start, pos - start));
    ++copied;
  }
  return out;
}

std::string sanitized_name(std::string_view raw) {
  // `trimmed` below is a view into this string, so the decoded copy must stay a named local until
  // the characters are copied out.
  const std::string lossy = text::to_utf8_lossy(std::string(raw));
  const std::string_view trimmed = text::trim_unicode(lossy);
  if (trimmed.empty()) return std::string(kDefaultIdentityName);
  // Git records an identity as "name <email>" on one line, so the characters that delimit it are
  // removed: "Ann <x>" becomes "Ann x".
  return copy_characters(trimmed, 64, [](char32_t cp) { return cp == '\n' || cp == '<' || cp == '>'; });
}

std::string sanitized_email(std::string_view raw) {
  const std::string lossy = text::to_utf8_lossy(std::string(raw));
  const std::string_view trimmed = text::trim_unicode(lossy);
  // An address without '@', the empty one included, or with '<' is replaced whole by the default
  // instead of being repaired: "Ann <a@b>" does not become "a@b".
  if (trimmed.find('@') == std::string_view::npos || trimmed.find('<') != std::string_view::npos) {
    return std::string(kDefaultIdentityEmail);
  }
  return copy_characters(trimmed, 128, [](char32_t cp) { return cp == '\n'; });
}

}  // namespace

GitIdentity default_identity() {
  return GitIdentity{std::string(kDefaultIdentityName), std::string(kDefaultIdentityEmail)};
}

void add_git_config(proc::Environment& env, std::string_view key, std::string_view value) {
  std::size_t count = 0;
  if (auto held = proc::get_env(env, "GIT_CONFIG_COUNT")) {
    for (const char c : *held) {
      // A held count that is not purely digits is treated as zero, so the new setting takes slot
      // 0.
      if (c < '0' || c > '9') {
        count = 0;
        break;
      }
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  // Slots are numbered from zero, so the held count is also the next free slot: with a count of 2
  // the pair goes into GIT_CONFIG_KEY_2 and GIT_CONFIG_VALUE_2, and the count becomes 3. Git reads
  // only the slots below the count, so it must be raised with each pair.
  proc::set_env(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
  proc::set_env(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
  proc::set_env(env, "GIT_CONFIG_COUNT", std::to_string(count + 1));
}

proc::Environment git_environment() {
  proc::Environment env = proc::base_environment();
  proc::set_env(env, "HOME", fs::private_empty_home());
  proc::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  // System and user configuration are switched off by separate variables, so both this and the
  // next line are needed. The repository's own configuration in its git directory still applies.
  proc::set_env(env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  proc::set_env(env, "GIT_SSH_COMMAND", kGitSshCommand);
  proc::set_env(env, "GIT_HTTP_LOW_SPEED_LIMIT", kLowSpeedLimit);
  proc::set_env(env, "GIT_HTTP_LOW_SPEED_TIME", kLowSpeedTime);
  // No checkout of any working copy materialises a link: a committed link
  // becomes a plain file holding its target, which no later step follows.
  add_git_config(env, "core.symlinks", "false");
  // A host that reaches remotes through a proxy, or trusts its own CA, says
  // so here; nothing else of the service's environment reaches git.
  proc::inherit(env, {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                      "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH"});
  return env;
}

proc::Command git_command_with_identity(const ModuleGitPaths& paths, const GitIdentity& identity,
                                        std::vector<std::string> args) {
  proc::Command command;
  command.program = "git";
  // Git's own options must come before the subcommand, so `args` starts with the subcommand and is
  // appended last. Naming both directories keeps git from searching upwards from the current
  // directory for a repository.
  command.args = {"-c",          "user.name=" + sanitized_name(identity.name),
                  "-c",          "user.email=" + sanitized_email(identity.email),
                  "--git-dir",   paths.git_dir.string(),
                  "--work-tree", paths.work_tree.string()};
  for (auto& arg : args) command.args.push_back(std::move(arg));
  command.env = git_environment();
  command.timeout = kGitRunBound;
  command.output_cap = kGitOutputCap;
  return command;
}

std::expected<GitRawOutput, ModuleGitError> run_prepared_git(const proc::Command& command,
                                                             const std::vector<std::string>& args) {
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_unavailable_error(ran.error().detail));
  // Checked before the exit status: a run that exits with 0 but whose output was cut must not pass
  // for a complete result.
  if (ran->out_truncated || ran->err_truncated) return std::unexpected(git_unavailable_error("output too large"));
  if (ran->timed_out) return std::unexpected(git_unavailable_error("timed out"));
  // `args` is the caller's list, not command.args, which starts with "-c" and would make the
  // message name that as the failed operation.
  if (!ran->success()) return std::unexpected(git_failed_error(args, text::to_utf8_lossy(std::move(ran->err))));
  return GitRawOutput{std::move(ran->out), std::move(ran->err)};
}

std::expected<GitRawOutput, ModuleGitError> run_git_output(const ModuleGitPaths& paths, const GitIdentity& identity,
                                                           std::vector<std::string> args) {
  // `args` is copied here, not moved, because the next line still needs it to word a failure.
  const auto command = git_command_with_identity(paths, identity, args);
  return run_prepared_git(command, args);
}

std::expected<std::string, ModuleGitError> run_git(const ModuleGitPaths& paths, const GitIdentity& identity,
                                                   std::vector<std::string> args) {
  auto output = run_git_output(paths, identity, std::move(args));
  if (!output) return std::unexpected(output.error());
  // The whole output is refused on one invalid byte. Callers that expect arbitrary bytes, such as
  // file contents, need run_git_output instead.
  if (!text::is_valid_utf8(output->out)) return std::unexpected(git_non_utf8_error());
  return std::move(output->out);
}

std::expected<std::string, ModuleGitError> run_module_git_with_input(const ModuleGitPaths& paths,
                                                                     const GitIdentity& identity,
                                                                     std::vector<std::string> args,
                                                                     std::optional<std::string> input) {
  auto command = git_command_with_identity(paths, identity, args);
  // Without input the command keeps the standard input it was built with; an empty string that is
  // present is still assigned.
  if (input) command.stdin_data = std::move(*input);
  auto output = run_prepared_git(command, args);
  if (!output) return std::unexpected(output.error());
  if (!text::is_valid_utf8(output->out)) return std::unexpected(git_non_utf8_error());
  return std::move(output->out);
}

bool has_head_commit(const ModuleGitPaths& paths) {
  // In a repository without commits HEAD points to a branch that does not exist yet, so --verify
  // makes git exit unsuccessfully. This starts a git process and blocks on each call; nothing is
  // cached.
  return run_git(paths, default_identity(), {"rev-parse", "--verify", "HEAD"}).has_value();
}

}  // namespace kavro::git_run
