#pragma once
// Lists what makes up a module's source in its working tree: every regular
// file under the module root that is not private, not local runtime data,
// not the module configuration file and not ignored by the module's git
// ignore rules. Links are never listed or followed. Only reads.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git_run/module_git_error.hpp"
#include "module_git/source_paths.hpp"

namespace kavro::module_git {

struct WorktreeFile {
  std::string raw;   // the path's bytes as on disk
  std::string path;  // the same with U+FFFD for bytes that are not UTF-8
};

// Breadth-first, one ignore check per depth level. `known` (raw paths, as a
// reference commit's tree names them) are listed even where a rule ignores
// them, and directories holding one are always read. Sorted by `path`.
// Errors: "module_git: cannot read <dir>: …", "module_git: cannot read
// entry: …", "module_git: cannot stat <path>: …", and the ignore check's.
[[nodiscard]] std::expected<std::vector<WorktreeFile>, git_run::ModuleGitError> list_worktree_entries(
    const std::filesystem::path& root, const std::filesystem::path& git_dir, const KnownPaths& known);

// The listed paths alone.
[[nodiscard]] std::expected<std::vector<std::string>, git_run::ModuleGitError> list_worktree_files(
    const std::filesystem::path& root, const std::filesystem::path& git_dir, const KnownPaths& known);

}  // namespace kavro::module_git
