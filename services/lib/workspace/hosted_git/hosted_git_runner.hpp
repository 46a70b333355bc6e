#pragma once
// The one way the service runs git on hosted bare repositories: /usr/bin/git
// with a cleared environment that reads no system or user configuration and
// never prompts. Every run blocks its thread; callers on the runtime use its
// blocking pool.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::hosted_git {

// /usr/bin/git with exactly GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null
// and GIT_TERMINAL_PROMPT=0; callers append arguments ("--git-dir" and the
// repository first) and may add variables.
[[nodiscard]] proc::Command hosted_git_command();

// Runs a prepared hosted command to completion. Io when git cannot be started,
// ran past its time bound, or printed more than the output bound (a cut
// output would be read as a wrong answer); the errno of a failed write to its
// standard input is Io as well, unless git itself failed first (then the
// caller judges git's own status and message).
[[nodiscard]] std::expected<proc::Output, error::LibError> run_hosted_command(const proc::Command& command);

// hosted_git_command() with `args`, run by run_hosted_command.
[[nodiscard]] std::expected<proc::Output, error::LibError> run_hosted_git(const std::vector<std::string>& args);

// Standard output as text on success; Db "git <args joined by spaces>: <stderr
// as text>" on an unsuccessful exit.
[[nodiscard]] std::expected<std::string, error::LibError> run_hosted_git_strict(const std::vector<std::string>& args);

// Invalid UTF-8 replaced by U+FFFD, white space trimmed at both ends.
[[nodiscard]] std::string git_output_text(std::string_view bytes);

// Io "path is not utf-8".
[[nodiscard]] error::LibError path_not_utf8();

}  // namespace kavro::hosted_git
