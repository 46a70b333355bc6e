/*
 * Sends all asked paths to one `git check-ignore` process through its standard input and turns the
 * NUL-separated answer into a map from path to pattern. A failure to start, cut-off output, a
 * time-out, a failing exit code and a pattern that is not UTF-8 each end the call with an error,
 * so a partial map is never returned.
 */
#include "module_git/ignore_check.hpp"

#include <chrono>

#include "git_run/git_runner.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// One level of a large tree is a few megabytes of names and patterns.
constexpr std::size_t kIgnoreOutputCap = std::size_t{256} << 20;

}  // namespace

std::expected<IgnoreMatches, git_run::ModuleGitError> check_ignore_paths(const std::filesystem::path& git_dir,
                                                                         const std::filesystem::path& work_tree,
                                                                         const std::vector<std::string>& paths) {
  IgnoreMatches matches;
  if (paths.empty()) return matches;
  proc::Command command;
  command.program = "git";
  command.args = {"--git-dir", git_dir.string(), "--work-tree", work_tree.string(), "check-ignore", "--no-index", "-v",
                  "-z",        "--stdin"};
  command.env = git_run::git_environment();
  command.cwd = work_tree;
  command.timeout = std::chrono::hours(1);
  command.output_cap = kIgnoreOutputCap;
  // The `-z` option makes git read NUL-terminated names, so a path holding a line feed or quotes
  // stays one path.
  for (const auto& path : paths) {
    command.stdin_data += path;
    command.stdin_data.push_back('\0');
  }
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  if (ran->out_truncated || ran->timed_out) return std::unexpected(git_run::git_unavailable_error("output too large"));
  // Exit code 1 is a normal answer: git matched none of the paths.
  if (ran->exit_code != 0 && ran->exit_code != 1) {
    const std::string err = text::to_utf8_lossy(std::move(ran->err));
    return std::unexpected(
        git_run::ModuleGitError::of("module_git: git check-ignore failed: " + std::string(text::trim_unicode(err))));
  }
  // Groups of four NUL-terminated fields: source, line number, pattern, path.
  std::vector<std::string_view> fields;
  std::string_view rest = ran->out;
  // Text after the last NUL also becomes a field, so one match gives five fields, the fifth empty,
  // and empty output gives a single empty field. The loop below takes only whole groups of four
  // and so skips that remainder. The fields are views into `ran->out`, which has to outlive them.
  while (true) {
    const auto nul = rest.find('\0');
    fields.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
    const std::string_view pattern = fields[i + 2];
    const std::string_view path = fields[i + 3];
    if (!text::is_valid_utf8(pattern))
      return std::unexpected(git_run::ModuleGitError::of("module_git: git ignore pattern is not UTF-8"));
    if (path.empty()) continue;
    matches.insert_or_assign(std::string(path), std::string(pattern));
  }
  return matches;
}

}  // namespace kavro::module_git
