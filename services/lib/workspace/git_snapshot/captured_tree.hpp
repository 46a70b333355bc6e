#pragma once
// Object ids as git prints them, and the one step that turns a capture's
// blobs into a tree object in the private store.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "git_snapshot/git_command_root.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// Relative path to blob id, in the byte order of the paths.
using BlobMap = std::map<std::string, std::string, std::less<>>;

// The id in `bytes` (surrounding white space ignored): exactly 40 lower-case
// hexadecimal characters. "non-UTF8 Git object ID" or "invalid Git object ID".
[[nodiscard]] std::expected<std::string, repo::RepoCommitError> parse_git_object_id(std::string_view bytes);

// The index line that removes `path` from an index: mode 0, the null id, a
// tab, the path and a NUL.
void append_index_removal(std::string& lines, std::string_view path);

// Writes the tree of the root's index after `index_prefix` (raw index lines)
// and one regular, non-executable entry per blob. "captured path is both a
// file and a directory" when a captured path lies below another.
[[nodiscard]] std::expected<std::string, repo::RepoCommitError> write_captured_tree(const GitCommandRoot& root,
                                                                                    const BlobMap& blobs,
                                                                                    std::string_view index_prefix);

}  // namespace kavro::git_snapshot
