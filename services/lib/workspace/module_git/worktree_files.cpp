/*
 * Walks a module's working tree level by level and gathers the regular files that count as its
 * source. Each level is listed first and then put to the ignore check in one batch, whose answer
 * decides both which files go to the output and which directories form the next level. The known
 * paths override ignore rules in both choices. Names keep their raw bytes throughout the walk; the
 * readable form is made at the end, for sorting. list_worktree_files reduces that result to
 * distinct readable paths.
 */
#include "module_git/worktree_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "fs/dir_fd.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/ignore_check.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

using detail::lossy;

// Opens a directory of the walk from the root handle one component at a
// time, so a directory swapped for a link since it was listed is refused.
std::expected<fs::DirFd, fs::Error> open_walk_directory(const std::filesystem::path& root_path, const fs::DirFd& root,
                                                        std::string_view relative) {
  // The empty string stands for the module root. It is opened afresh from its path, as the caller
  // gets a handle of its own while `root` is only borrowed.
  if (relative.empty()) return fs::open_directory(root_path);
  std::optional<fs::DirFd> current;
  std::size_t start = 0;
  while (start < relative.size()) {
    const auto slash = relative.find('/', start);
    const std::string_view name =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // For "a/b", "a" is opened from the root handle and "b" from the handle of "a", so no step
    // resolves more than one name.
    auto next = fs::open_directory_at(current ? *current : root, name);
    if (!next) return next;
    current = std::move(*next);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::move(*current);
}

}  // namespace

std::expected<std::vector<WorktreeFile>, git_run::ModuleGitError> list_worktree_entries(
    const std::filesystem::path& root, const std::filesystem::path& git_dir, const KnownPaths& known) {
  auto root_dir = fs::open_directory(root);
  if (!root_dir) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: cannot read " + lossy(root.string()) + ": " +
                                                       root_dir.error().text()));
  }
  std::vector<std::string> output;
  std::vector<std::string> level{std::string()};
  while (!level.empty()) {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    for (const auto& dir_path : level) {
      auto dir = open_walk_directory(root, *root_dir, dir_path);
      if (!dir) {
        const auto disk = dir_path.empty() ? root : root / dir_path;
        return std::unexpected(
            git_run::ModuleGitError::of("module_git: cannot read " + lossy(disk.string()) + ": " + dir.error().text()));
      }
      auto names = fs::list_names(*dir);
      if (!names) {
        const auto disk = dir_path.empty() ? root : root / dir_path;
        if (names.error().stage == fs::ListNamesError::Stage::kOpen) {
          return std::unexpected(git_run::ModuleGitError::of("module_git: cannot read " + lossy(disk.string()) + ": " +
                                                             names.error().error.text()));
        }
        return std::unexpected(
            git_run::ModuleGitError::of("module_git: cannot read entry: " + names.error().error.text()));
      }
      for (const auto& name : *names) {
        std::string relative = dir_path.empty() ? name : dir_path + "/" + name;
        if (is_unlisted_worktree_path(relative)) continue;
        if (is_present_module_config(root, relative)) continue;
        auto st = fs::status_at(*dir, name);
        if (!st) {
          return std::unexpected(
              git_run::ModuleGitError::of("module_git: cannot stat " + lossy(relative) + ": " + st.error().text()));
        }
        if (!st->has_value()) continue;  // gone since the listing
        if (S_ISREG((*st)->st_mode)) {
          files.push_back(std::move(relative));
        } else if (S_ISDIR((*st)->st_mode)) {
          dirs.push_back(std::move(relative));
        }
      }
    }
    std::vector<std::string> candidates = files;
    // Directories go to the check with a trailing slash, since git patterns such as "build/" match
    // directories alone. The lookup for the next level has to use the same spelling.
    for (const auto& d : dirs) candidates.push_back(d + "/");
    if (candidates.empty()) break;
    auto matches = check_ignore_paths(git_dir, root, candidates);
    if (!matches) return std::unexpected(matches.error());
    for (auto& file : files) {
      auto match = matches->find(file);
      // A pattern that starts with "!" re-includes its path: a file matched by "!keep.log" is
      // listed, one matched by "*.log" is not, unless it is known.
      const bool ignored = match != matches->end() && !match->second.starts_with("!");
      if (known.contains(file) || !ignored) output.push_back(std::move(file));
    }
    std::vector<std::string> next;
    for (auto& d : dirs) {
      // A directory is pruned only when is_literal_ignore_match holds for it and no known path
      // lies below it. Otherwise it is read, and its files get their own verdict on the next
      // level.
      if (has_known_path_under(known, d) || !is_literal_ignore_match(*matches, d + "/")) next.push_back(std::move(d));
    }
    level = std::move(next);
  }
  std::vector<WorktreeFile> entries;
  entries.reserve(output.size());
  for (auto& raw : output) {
    std::string path = lossy(raw);
    entries.push_back(WorktreeFile{std::move(raw), std::move(path)});
  }
  std::ranges::sort(entries, [](const WorktreeFile& a, const WorktreeFile& b) {
    // Different raw names can turn into the same readable path, so the raw bytes break the tie and
    // the result doesn't depend on the order of the walk.
    return a.path != b.path ? a.path < b.path : a.raw < b.raw;
  });
  return entries;
}

std::expected<std::vector<std::string>, git_run::ModuleGitError> list_worktree_files(
    const std::filesystem::path& root, const std::filesystem::path& git_dir, const KnownPaths& known) {
  auto entries = list_worktree_entries(root, git_dir, known);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (auto& e : *entries) paths.push_back(std::move(e.path));
  // std::unique drops only neighbours; the sort in list_worktree_entries has already put equal
  // paths side by side.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace kavro::module_git
