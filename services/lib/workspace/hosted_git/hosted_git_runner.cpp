#include "hosted_git/hosted_git_runner.hpp"

#include <cerrno>
#include <chrono>

#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

constexpr const char* kHostedGitProgram = "/usr/bin/git";
// Publication moves whole packs through memory; a run that is still going
// after this long is stuck, not slow.
constexpr std::chrono::minutes kHostedGitBound{10};
// Far above any pack the store admits (a received pack is at most 32 MiB),
// yet bounded: a cut output must fail, never be read as a short answer.
constexpr std::size_t kHostedOutputCap = std::size_t{1} << 30;

}  // namespace

error::LibError path_not_utf8() { return error::IoError::custom("path is not utf-8"); }

proc::Command hosted_git_command() {
  proc::Command c;
  c.program = kHostedGitProgram;
  proc::set_env(c.env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(c.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  proc::set_env(c.env, "GIT_TERMINAL_PROMPT", "0");
  c.timeout = kHostedGitBound;
  c.output_cap = kHostedOutputCap;
  return c;
}

std::expected<proc::Output, error::LibError> run_hosted_command(const proc::Command& command) {
  auto out = proc::run(command);
  if (!out) {
    return std::unexpected(
        error::IoError::custom(out.error().detail.empty() ? "git could not be started" : out.error().detail));
  }
  if (out->timed_out) return std::unexpected(error::IoError::from_errno(ETIMEDOUT));
  if (out->out_truncated) return std::unexpected(error::IoError::from_errno(EFBIG));
  // git that stopped reading because it failed says why itself.
  if (out->input_error && (out->success() || *out->input_error != EPIPE)) {
    return std::unexpected(error::IoError::from_errno(*out->input_error));
  }
  return std::move(*out);
}

std::expected<proc::Output, error::LibError> run_hosted_git(const std::vector<std::string>& args) {
  auto c = hosted_git_command();
  c.args = args;
  return run_hosted_command(c);
}

std::expected<std::string, error::LibError> run_hosted_git_strict(const std::vector<std::string>& args) {
  auto out = run_hosted_git(args);
  if (!out) return std::unexpected(out.error());
  if (!out->success()) {
    return error::db_failure("git " + text::join(args, " ") + ": " + git_output_text(out->err));
  }
  return git_output_text(out->out);
}

std::string git_output_text(std::string_view bytes) {
  const std::string text = text::to_utf8_lossy(std::string(bytes));
  return std::string(text::trim_unicode(text));
}

}  // namespace kavro::hosted_git
