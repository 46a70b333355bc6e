#pragma once
// How pack files move between folders: a copy of directories and regular
// files only, refusing git metadata below the top, links, paths that leave
// the folder and trees over the archive limit; emptying a folder but its
// `.git`; and the rule for a path handed to git as a plain argument.
// Blocking file work for the pack tasks' threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/archive_limits.hpp"

namespace kavro::pack {

inline constexpr std::string_view kPackPathEscaped = "a pack path escaped its folder";
inline constexpr std::string_view kPackSchemaPathEscaped = "a pack schema path escaped database/schema";
inline constexpr std::string_view kPackScopeMissing = "a pack field, index, or event needs a table scope";
inline constexpr std::string_view kResolvedPackNoCommit = "a resolved pack has no upstream commit to adopt";
inline constexpr std::string_view kPackContainsGit = "a pack cannot contain .git";
inline constexpr std::string_view kPackFileSymlink = "a pack file cannot be a symlink";
inline constexpr std::string_view kPackFolderSymlink = "a pack folder cannot be a symlink";
inline constexpr std::string_view kPackPathUnusable = "a pack path is not a usable filesystem path";

[[nodiscard]] std::string pack_path_escaped_error();
[[nodiscard]] std::string pack_schema_path_escaped_error();
[[nodiscard]] std::string pack_scope_missing_error();
[[nodiscard]] std::string resolved_pack_no_commit_error();

// Appends `path` with every "\" turned into "/".
void collect_walked_path(std::vector<std::string>& paths, std::string_view path);

// Creates `destination` (and its parents) and copies the tree of `source`
// into it. A missing source copies nothing. Failures: kPackContainsGit,
// kPackFileSymlink, kPackPathEscaped, the archive-limit message, or the
// system error text; what was copied before stays.
[[nodiscard]] std::expected<void, std::string> copy_pack_tree(const std::filesystem::path& source,
                                                              const std::filesystem::path& destination);

// The walk behind copy_pack_tree, sharing `counter` across all levels.
[[nodiscard]] std::expected<void, std::string> copy_pack_tree_walk(const std::filesystem::path& directory,
                                                                   const std::filesystem::path& destination,
                                                                   const std::filesystem::path& root,
                                                                   ArchiveCounter& counter);

// Removes every entry of `directory` but one named ".git"; never follows a
// link (a linked `directory` is refused with kPackFolderSymlink, a link
// inside is removed itself). A missing directory is success.
[[nodiscard]] std::expected<void, std::string> clear_worktree_except_git(const std::filesystem::path& directory);

// `destination` holds a copy of `source` and keeps its own ".git" entry.
[[nodiscard]] std::expected<void, std::string> replace_pack_tree(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination);

// The path as text, when it is UTF-8, not empty and does not begin with "-"
// (so git never reads it as an option); else kPackPathUnusable.
[[nodiscard]] std::expected<std::string, std::string> pack_path_argument(const std::filesystem::path& path);

// Removes the entry `name` of `directory` (a whole tree for a directory;
// a link itself, never its target) after check_unit_path has found no link
// on the way to `directory` from its parent. A missing entry is success.
[[nodiscard]] std::expected<void, std::string> remove_pack_entry(const std::filesystem::path& directory,
                                                                 std::string_view name);

}  // namespace kavro::pack
