#pragma once
// git on an ordinary checkout (release sources, module manifests, the tree
// export): a fixed program, no system or user configuration, never a prompt,
// and nothing of the service's own environment beyond the base variables.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "proc/command.hpp"
#include "proc/process_runner.hpp"

namespace kavro::hosted_git {

// The environment of every hardened git run: the base environment (PATH,
// LANG, TZ), a private empty HOME, GIT_CONFIG_NOSYSTEM=1,
// GIT_CONFIG_GLOBAL=/dev/null, GIT_TERMINAL_PROMPT=0 and GIT_NO_LAZY_FETCH=1.
// GIT_DIR and GIT_WORK_TREE are never set, so nothing redirects the run.
[[nodiscard]] proc::Environment hardened_git_environment();

// /usr/bin/git -C <directory>, with the hardened environment; callers append
// their arguments and run it.
[[nodiscard]] proc::Command hardened_git_command(const std::filesystem::path& directory);

// hardened_git_command(directory) with `args`, run to completion. Io when git
// cannot be started.
[[nodiscard]] std::expected<proc::Output, error::LibError> run_hardened_git(const std::filesystem::path& directory,
                                                                            const std::vector<std::string>& args);

// An entry ".git" (file or directory, links followed) can be inspected in
// `directory`.
[[nodiscard]] bool has_git_entry(const std::filesystem::path& directory);

// git cat-file -e <object>^{commit} succeeds; false when git cannot start.
[[nodiscard]] bool git_object_exists(const std::filesystem::path& directory, std::string_view object);

}  // namespace kavro::hosted_git
