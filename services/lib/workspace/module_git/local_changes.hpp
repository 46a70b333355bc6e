#pragma once
// Which module files differ from the commit at HEAD of the private working
// copy: files added, removed or whose content (hashed the way git hashes a
// blob) differs. Compares content, never time stamps. Reads files and runs
// git; writes nothing. The caller holds the operation lock and has prepared
// the git directory.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"

namespace kavro::module_git {

// The pending module paths, sorted by bytes, each once; names that are not
// UTF-8 carry U+FFFD. A file that cannot be opened counts as changed. One
// ls-tree and at most one hash-object run, whatever the module's size.
// "module_git: a module path contains a newline" for a tracked path with a
// line feed; runner and listing errors otherwise. `commit` names the commit
// compared with (a commit id, or HEAD).
[[nodiscard]] std::expected<std::vector<std::string>, git_run::ModuleGitError> scan_local_changes(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings,
    const std::string& commit = "HEAD");

}  // namespace kavro::module_git
