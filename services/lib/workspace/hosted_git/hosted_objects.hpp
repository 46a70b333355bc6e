#pragma once
// Objects written straight into a hosted bare repository with git's plumbing:
// files become blobs, a list of files a tree (through a private index file),
// a tree a commit with a caller-fixed identity; and the reader of `main`.
// Nothing here moves `main` (see main_update.hpp). Every call blocks.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"

namespace kavro::hosted_git {

inline constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// One file of an import.
struct HostedTreeEntry {
  std::string mode;              // written unchanged into the index line: "100644", "100755"
  std::string path;              // inside the tree, "/"-separated; no newline or tab
  std::filesystem::path source;  // the file whose content becomes the blob; UTF-8, no newline

  friend bool operator==(const HostedTreeEntry&, const HostedTreeEntry&) = default;
};

// Author and committer are always this one identity.
struct CommitIdentity {
  std::string name;
  std::string email;
  std::string date;  // any form git accepts for its date variables
  std::string message;
};

// Writes the blobs and the tree; the tree id. Db "hosted repository cannot be
// born empty" (no entries, or an empty tree), "hosted file path contains a
// newline", "hosted path contains a newline or tab", "git hash-object: ...",
// "git hash-object returned a different file count", "git update-index: ...",
// "git write-tree: ..."; Io "path is not utf-8" and failures to run git. The
// private index file REPO/index-<hosted id> never outlives the call; blobs
// written before a failure stay as unreferenced objects.
[[nodiscard]] std::expected<std::string, error::LibError> import_hosted_tree(
    const std::filesystem::path& repo, const std::vector<HostedTreeEntry>& entries);

// git <args> (--git-dir REPO write-tree) with GIT_INDEX_FILE=index; the tree id
// or Db "git write-tree: <stderr>".
[[nodiscard]] std::expected<std::string, error::LibError> write_hosted_tree(const std::filesystem::path& index,
                                                                            const std::vector<std::string>& args);

// commit-tree of `tree` with `parent` (none: a root commit); the commit id or
// Db "git commit-tree: <stderr>".
[[nodiscard]] std::expected<std::string, error::LibError> commit_hosted_tree(const std::filesystem::path& repo,
                                                                             std::string_view tree,
                                                                             const std::optional<std::string>& parent,
                                                                             const CommitIdentity& identity);

// The id names a commit in the repository (a tree or blob id gives false).
[[nodiscard]] std::expected<bool, error::LibError> hosted_commit_exists(const std::filesystem::path& repo,
                                                                        std::string_view id);

// `id` when given and naming a commit in the repository, else nothing.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> existing_hosted_commit(
    const std::filesystem::path& repo, const std::optional<std::string>& id);

// The commit of refs/heads/main, nothing while the branch does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> read_hosted_main(
    const std::filesystem::path& repo);

// The path as text for git, or Io "path is not utf-8".
[[nodiscard]] std::expected<std::string, error::LibError> utf8_path(const std::filesystem::path& path);

}  // namespace kavro::hosted_git
