#pragma once
// The hosted git root (MODULE_ROOT/.kavro/git-host) and the bare repositories
// in it: ids to folders, creation with the fixed serving configuration,
// `main` readers, fsync of what a change adds, and the sweep of leftovers.
// Every call blocks its thread (file system and git runs).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"

namespace kavro::hosted_git {

struct HostedGitStore {
  std::filesystem::path root;
};

// MODULE_ROOT/.kavro/git-host; no file-system access.
[[nodiscard]] std::filesystem::path hosted_git_root(const std::filesystem::path& module_root);

// "core", "root" or a hosted id: the folder ID.git under the root. Any other
// id is Db "repository id is not a hosted id" before any path is formed.
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> hosted_repo_path(const HostedGitStore& store,
                                                                                     std::string_view id);

// The repository's path once it exists and is configured. An existing folder
// is returned untouched (no git runs). A new one is made in tmp/ID-NONCE and
// renamed into place, so readers see no repository or a configured one. Db
// for a bad id or a failed git run; Io for file-system failures (a rename
// onto an existing entry removes the temporary before failing).
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> ensure_hosted_repo(const HostedGitStore& store,
                                                                                       std::string_view id);

// The commit of refs/heads/main, or its tree; nothing for a missing
// repository or branch. Db for a bad id, Io when git cannot run.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> hosted_repo_head(const HostedGitStore& store,
                                                                                          std::string_view id);
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> hosted_repo_tree(const HostedGitStore& store,
                                                                                          std::string_view id);
// hosted_repo_head gave a commit; every failure is false.
[[nodiscard]] bool hosted_repo_has_main(const HostedGitStore& store, std::string_view id);

// Removes everything in tmp/, every *.lock file or link at any depth of the
// repositories and every objects/incoming-* entry. Only while no git process
// works in the store (start-up, before a seed). A missing root is success;
// the first failure ends the sweep.
[[nodiscard]] std::expected<void, error::LibError> sweep_hosted_git_temporaries(const HostedGitStore& store);

// fsync of a file or folder opened read-only; a missing path is success.
[[nodiscard]] std::expected<void, error::LibError> sync_path(const std::filesystem::path& path);
// HEAD, config, then the repository folder.
[[nodiscard]] std::expected<void, error::LibError> sync_repo_files(const std::filesystem::path& repo);
// refs/heads/main, refs/heads, refs, packed-refs (those present), the folder.
[[nodiscard]] std::expected<void, error::LibError> sync_ref_files(const std::filesystem::path& repo);
// The loose files of these ids (40 hex digits; others ignored), their fan-out
// folders and objects/. Missing files (already packed) are skipped.
[[nodiscard]] std::expected<void, error::LibError> sync_new_objects(const std::filesystem::path& repo,
                                                                    const std::vector<std::string>& ids);

}  // namespace kavro::hosted_git
