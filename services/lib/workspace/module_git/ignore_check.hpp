#pragma once
// Asks git which of many relative paths the ignore rules of a work tree
// match, in one process per call. The rules are the work tree's .gitignore
// files and the git directory's info/exclude; tracked files are judged like
// untracked ones.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git_run/module_git_error.hpp"
#include "module_git/source_paths.hpp"

namespace kavro::module_git {

// Each asked path that matched a pattern, mapped to the pattern's text
// (a negation begins with "!"). Ask for a directory with a trailing "/".
// Paths are bytes: a name that is not UTF-8 is asked and answered as it is.
// An empty list starts no process. Errors: "module_git: git is unavailable:
// …", "module_git: git check-ignore failed: …" (trimmed standard error),
// "module_git: git ignore pattern is not UTF-8".
[[nodiscard]] std::expected<IgnoreMatches, git_run::ModuleGitError> check_ignore_paths(
    const std::filesystem::path& git_dir, const std::filesystem::path& work_tree,
    const std::vector<std::string>& paths);

}  // namespace kavro::module_git
