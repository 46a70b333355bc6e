#pragma once
// The git operations of the pack actions on a pack's repositories: cloning a
// pack source at a branch, tag or commit; materialising one commit of a
// fetched pack; creating a pack's own git directory (kept apart from the
// pack folder, branch main, remote origin) empty or from its repository;
// committing the folder into it; keeping origin right; reading HEAD. Every
// git command goes through run_pack_git. Failures are message texts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::pack {

inline constexpr std::string_view kPackCommitInvalid = "a pack commit must be a 40-character sha";
inline constexpr std::string_view kLockedCommitMissing = "the locked commit is not in that repository";
inline constexpr std::string_view kFetchDirExists = "the pack fetch directory already exists";
inline constexpr std::string_view kSourceRefInvalid = "a pack source ref is a branch or tag name";
inline constexpr std::string_view kNoGitHistory = "the fetched pack has no git history";
inline constexpr std::string_view kOriginMismatch = "the pack development repository does not match the install record";
inline constexpr std::string_view kNothingToCommit = "a pack needs files to commit";
inline constexpr std::string_view kFolderHoldsGit = "a pack folder cannot contain .git";
inline constexpr std::string_view kDevGitExists = "the pack development git directory already exists";

// Exactly 40 hexadecimal characters (either case).
[[nodiscard]] std::expected<void, std::string> validate_pack_commit(std::string_view commit);
// The trimmed standard output of `rev-parse HEAD`, when it is a commit.
[[nodiscard]] std::expected<std::string, std::string> parse_commit_output(std::string_view bytes);

// HEAD of a git directory; HEAD of a clone that has its own .git.
[[nodiscard]] std::expected<std::string, std::string> pack_git_head_commit(const std::filesystem::path& git_dir);
[[nodiscard]] std::expected<std::string, std::string> git_head_commit_at(const std::filesystem::path& work_tree);

// Detached checkout of `commit`; kLockedCommitMissing when git cannot, or
// HEAD is not byte for byte `commit` afterwards.
[[nodiscard]] std::expected<void, std::string> checkout_pack_commit(const std::filesystem::path& work_tree,
                                                                    std::string_view commit);

// Clones `url` into the new directory `destination` (at the branch or tag
// `ref`, or at the default branch and then the commit `ref`) and returns
// its HEAD. The URL passes the repository address gate first, its host
// resolved through the pack git network's resolver.
// Nothing is checked out before the tree at that commit has passed the
// archive limits in force and holds no link (kPackFileSymlink): sizes and
// modes are read from git's objects, so a tree over the limits is refused
// without a byte of it written. kLatestOnly fetches the one commit a preview
// or install needs (a commit `ref` is still fetched with its history).
enum class PackCloneDepth { kFullHistory, kLatestOnly };
[[nodiscard]] std::expected<std::string, std::string> clone_pack_source(
    std::string_view url, const std::optional<std::string>& ref, const std::filesystem::path& destination,
    PackCloneDepth depth = PackCloneDepth::kFullHistory);

// The limits and the link rule applied to the tree of `commit` in the
// repository whose work tree is `work_tree`, from git's object sizes.
[[nodiscard]] std::expected<void, std::string> check_pack_tree_at(const std::filesystem::path& work_tree,
                                                                  std::string_view commit);

// Checks `commit` of the clone `source` out into the new directory
// `destination` (the clone's HEAD is detached there too).
[[nodiscard]] std::expected<void, std::string> create_pack_fetch_dir(const std::filesystem::path& source,
                                                                     std::string_view commit,
                                                                     const std::filesystem::path& destination);

// origin := url (added or replaced).
[[nodiscard]] std::expected<void, std::string> set_pack_origin(const std::filesystem::path& git_dir,
                                                               std::string_view url);
// origin added when missing; an origin with another URL is kOriginMismatch.
[[nodiscard]] std::expected<void, std::string> ensure_pack_origin(const std::filesystem::path& git_dir,
                                                                  std::string_view url);

// Stages the whole work tree and commits it when anything is staged; with
// nothing staged, kNothingToCommit when `required`, else success. With
// `include_ignored` the tree's own .gitignore keeps nothing out.
[[nodiscard]] std::expected<void, std::string> commit_pack_tree(const std::filesystem::path& git_dir,
                                                                const std::filesystem::path& work_tree,
                                                                std::string_view message, bool required,
                                                                bool include_ignored = false);

// Commits the pack folder (when changed) and returns HEAD.
[[nodiscard]] std::expected<std::string, std::string> commit_pack_folder(const std::filesystem::path& git_dir,
                                                                         const std::filesystem::path& folder,
                                                                         std::string_view message);

// A new git directory for a folder that has none, with the folder's files as
// its first commit on main; returns that commit.
[[nodiscard]] std::expected<std::string, std::string> init_pack_dev_git(const std::filesystem::path& git_dir,
                                                                        const std::filesystem::path& folder,
                                                                        std::string_view message);

// A git directory for a folder whose files came from `url` at `commit`:
// history fetched, main at `commit`, the folder's files untouched (they show
// as working changes).
[[nodiscard]] std::expected<void, std::string> create_pack_dev_repository(const std::filesystem::path& git_dir,
                                                                          const std::filesystem::path& folder,
                                                                          std::string_view commit,
                                                                          std::string_view url);

// `config --unset core.worktree`; the outcome is ignored.
void unset_pack_core_worktree(const std::filesystem::path& git_dir);

// main := commit, HEAD -> main, index := commit.
[[nodiscard]] std::expected<void, std::string> point_pack_main_at(const std::filesystem::path& git_dir,
                                                                  const std::filesystem::path& folder,
                                                                  std::string_view commit);

// Removes `folder/.git` (a directory with its contents; a file or a link
// itself, never a link's target). Nothing there is success.
[[nodiscard]] std::expected<void, std::string> remove_dot_git(const std::filesystem::path& folder);

}  // namespace kavro::pack
