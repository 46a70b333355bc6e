/*
 * Words the failures of module git operations, each as one complete message in a ModuleGitError
 * that keeps the default code kFailed and no conflict flag.
 */
#include "git_run/module_git_error.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace kavro::git_run {

// The first argument alone names the operation, so {"fetch", "origin"} with blank detail gives
// "module_git: git fetch failed", without a trailing colon.
ModuleGitError git_failed_error(const std::vector<std::string>& args, std::string_view detail) {
  const std::string_view operation = args.empty() ? std::string_view("command") : std::string_view(args.front());
  const std::string_view trimmed = text::trim_unicode(detail);
  if (trimmed.empty()) return ModuleGitError::of(fmt::format("module_git: git {} failed", operation));
  return ModuleGitError::of(fmt::format("module_git: git {} failed: {}", operation, trimmed));
}

ModuleGitError git_unavailable_error(std::string_view system_error) {
  return ModuleGitError::of(fmt::format("module_git: git is unavailable: {}", system_error));
}

ModuleGitError git_non_utf8_error() { return ModuleGitError::of("module_git: git wrote non-UTF-8 text"); }

ModuleGitError fs_failure(std::string_view prefix, const fs::Error& error) {
  return ModuleGitError::of(fmt::format("{}{}", prefix, error.text()));
}

}  // namespace kavro::git_run
