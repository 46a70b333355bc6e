#pragma once
// The watcher's private git object store (.kavro/dedidiv-git/objects under
// the module root) and the throwaway git directory every capture runs its
// git commands in. Git is started one way only: from a cleared environment,
// with no system, global or attribute configuration, no replacement objects,
// no automatic maintenance, and the object store reached through this
// process's descriptor link, so no symbolic link can redirect what it writes.
// Everything here blocks.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/dir_fd.hpp"
#include "fs/temp_tree.hpp"
#include "proc/command.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::git_snapshot {

// The store's three levels below the module root.
inline constexpr std::string_view kStoreLevels[] = {".kavro", "dedidiv-git", "objects"};

// Creates `name` under `parent` with mode 0700 (an existing one is kept),
// opens it without following a link and flushes it. Io "create private Git
// directory", "open private Git directory" or "persist private Git directory".
[[nodiscard]] std::expected<fs::DirFd, repo::RepoCommitError> open_private_git_dir(const fs::DirFd& parent,
                                                                                   std::string_view name);

// One capture's git directory: a fresh temporary directory (its HEAD, index,
// configuration, marks and scratch files) and the open object store. Both go
// when the root is dropped; the store's objects stay.
class GitCommandRoot {
 public:
  GitCommandRoot(GitCommandRoot&&) noexcept = default;
  GitCommandRoot& operator=(GitCommandRoot&&) = delete;
  GitCommandRoot(const GitCommandRoot&) = delete;
  GitCommandRoot& operator=(const GitCommandRoot&) = delete;
  ~GitCommandRoot() = default;

  [[nodiscard]] const std::filesystem::path& directory() const { return temp_.path(); }
  [[nodiscard]] const fs::DirFd& directory_fd() const { return temp_fd_; }
  [[nodiscard]] const fs::DirFd& objects() const { return objects_; }

 private:
  friend std::expected<GitCommandRoot, repo::RepoCommitError> create_git_command_root(const fs::DirFd& module_root);
  GitCommandRoot(fs::TempTree temp, fs::DirFd temp_fd, fs::DirFd objects)
      : temp_(std::move(temp)), temp_fd_(std::move(temp_fd)), objects_(std::move(objects)) {}

  // Declared first so it is removed last, after the handles are closed.
  fs::TempTree temp_;
  fs::DirFd temp_fd_;
  fs::DirFd objects_;
};

// Opens (creating on demand) the store under `module_root`, makes the
// temporary directory ($TMPDIR, else /tmp, ".tmp" and six random characters;
// Io "create temporary Git command root") and initialises it as a bare git
// directory without templates.
[[nodiscard]] std::expected<GitCommandRoot, repo::RepoCommitError> create_git_command_root(
    const fs::DirFd& module_root);

// The command that runs git with `args` in `root`: the fixed option prefix,
// then `args`. Not started.
[[nodiscard]] proc::Command private_git_command(const GitCommandRoot& root, std::vector<std::string> args);

// Runs git with `args` and `input` to completion and returns its standard
// output. Io "start private Git command", "write private Git input" or "wait
// for private Git command"; any unsuccessful end is "private Git command
// failed; projection not acknowledged" (standard error is never shown), or
// store_failure's error when the store's disk is full.
[[nodiscard]] std::expected<std::string, repo::RepoCommitError> run_private_git(const GitCommandRoot& root,
                                                                                std::vector<std::string> args,
                                                                                std::string input = {});

// `failure` of a command that writes the store, or, when the store's disk
// is what failed it (git said so in `git_said`, or the disk has under a
// MiB free), Io "write the watcher's Git store, whose disk is full" with
// ENOSPC: a store that cannot be written names its disk, not the broken
// pipe or the failed command it left behind.
[[nodiscard]] repo::RepoCommitError store_failure(const GitCommandRoot& root, repo::RepoCommitError failure,
                                                  std::string_view git_said = {});

}  // namespace kavro::git_snapshot
