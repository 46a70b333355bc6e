#pragma once
// Turns the files of a source candidate, written into the isolated tree of
// the publication repository, into blobs and index entries: one batched
// hash-object run for all paths without a line feed and one update-index
// run, so the tree follows from a single write-tree.

#include <expected>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/source_publication.hpp"

namespace kavro::module_git {

// `paths.work_tree` is the isolated tree. Errors: "…: cannot prepare source
// path", "…: source path must be UTF-8", "…: source object batch is
// incomplete", and the runner's.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> write_source_objects(const git_run::ModuleGitPaths& paths,
                                                                                const git_run::GitIdentity& identity,
                                                                                const GitSettings& settings,
                                                                                const std::vector<SourceFile>& files);

}  // namespace kavro::module_git
