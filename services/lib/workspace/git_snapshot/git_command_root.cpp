#include "git_snapshot/git_command_root.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "fs/temp_tree.hpp"
#include "proc/process_runner.hpp"

namespace kavro::git_snapshot {
namespace {

using repo::RepoCommitError;

// A capture's git commands are bounded by the runner, generously: a very
// large tree must finish, while a wedged git must not hold a pass forever.
constexpr auto kGitRunBound = std::chrono::hours(1);
// Output is held whole (a listing of a large tree); a runaway child is cut
// here, and a cut output counts as a failed command.
constexpr std::size_t kGitOutputCap = std::size_t{512} << 20;

constexpr std::string_view kCommandFailed = "private Git command failed; projection not acknowledged";

// Every command's fixed options: flushes on the object store, no automatic
// collection or maintenance, no attributes file, and pathspecs taken as the
// literal paths the capture names.
constexpr std::string_view kFixedArgs[] = {"--literal-pathspecs",
                                           "-c",
                                           "core.fsync=loose-object,pack,pack-metadata",
                                           "-c",
                                           "core.fsyncMethod=fsync",
                                           "-c",
                                           "gc.auto=0",
                                           "-c",
                                           "maintenance.auto=false",
                                           "-c",
                                           "core.attributesFile=/dev/null"};

std::string temporary_root_pattern() { return fs::temp_base_dir() + "/.tmpXXXXXX"; }

// What git writes when the disk refuses it.
constexpr std::string_view kFullDiskWords[] = {"No space left on device", "Out of diskspace", "Disk quota exceeded"};
constexpr std::uint64_t kStoreFullBelow = std::uint64_t{1} << 20;

}  // namespace

std::expected<fs::DirFd, RepoCommitError> open_private_git_dir(const fs::DirFd& parent, std::string_view name) {
  if (auto made = fs::create_directory_at(parent, name, 0700); !made && made.error().os_error != EEXIST) {
    return std::unexpected(RepoCommitError::io("create private Git directory", made.error()));
  }
  auto opened = fs::open_directory_at(parent, name);
  if (!opened) return std::unexpected(RepoCommitError::io("open private Git directory", opened.error()));
  if (auto synced = fs::sync_directory(*opened); !synced) {
    return std::unexpected(RepoCommitError::io("persist private Git directory", synced.error()));
  }
  return std::move(*opened);
}

std::expected<GitCommandRoot, RepoCommitError> create_git_command_root(const fs::DirFd& module_root) {
  auto kavro_dir = open_private_git_dir(module_root, kStoreLevels[0]);
  if (!kavro_dir) return std::unexpected(std::move(kavro_dir.error()));
  auto store = open_private_git_dir(*kavro_dir, kStoreLevels[1]);
  if (!store) return std::unexpected(std::move(store.error()));
  auto objects = open_private_git_dir(*store, kStoreLevels[2]);
  if (!objects) return std::unexpected(std::move(objects.error()));

  auto temp = fs::TempTree::create(temporary_root_pattern());
  if (!temp) {
    return std::unexpected(
        RepoCommitError::io("create temporary Git command root", fs::Error::from_errno(temp.error())));
  }
  auto temp_fd = fs::open_directory(temp->path());
  if (!temp_fd) return std::unexpected(RepoCommitError::io("create temporary Git command root", temp_fd.error()));

  GitCommandRoot root(std::move(*temp), std::move(*temp_fd), std::move(*objects));
  auto init = run_private_git(root, {"init", "--bare", "--quiet", "--template=", "--object-format=sha1", "."});
  if (!init) return std::unexpected(std::move(init.error()));
  return root;
}

proc::Command private_git_command(const GitCommandRoot& root, std::vector<std::string> args) {
  proc::Command command;
  command.program = "git";
  command.args.reserve(std::size(kFixedArgs) + args.size());
  for (auto arg : kFixedArgs) command.args.emplace_back(arg);
  for (auto& arg : args) command.args.push_back(std::move(arg));
  // A cleared environment: nothing of the watcher's (no GIT_ variable, no
  // configuration or template location) reaches git. HOME is the private
  // directory itself, which holds no user file.
  command.env = proc::base_environment();
  proc::set_env(command.env, "HOME", root.directory().string());
  proc::set_env(command.env, "GIT_DIR", ".");
  proc::set_env(command.env, "GIT_OBJECT_DIRECTORY", fmt::format("/proc/{}/fd/{}", ::getpid(), root.objects().get()));
  proc::set_env(command.env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(command.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  proc::set_env(command.env, "GIT_ATTR_NOSYSTEM", "1");
  proc::set_env(command.env, "GIT_NO_REPLACE_OBJECTS", "1");
  proc::set_env(command.env, "LC_ALL", "C");
  command.cwd = root.directory();
  command.timeout = kGitRunBound;
  command.output_cap = kGitOutputCap;
  return command;
}

std::expected<std::string, RepoCommitError> run_private_git(const GitCommandRoot& root, std::vector<std::string> args,
                                                            std::string input) {
  proc::Command command = private_git_command(root, std::move(args));
  command.stdin_data = std::move(input);
  auto ran = proc::run(command);
  if (!ran) {
    const fs::Error source = ran.error().code == proc::Errc::kNotFound ? fs::Error::from_errno(ENOENT)
                                                                       : fs::Error::custom(ran.error().detail);
    return std::unexpected(RepoCommitError::io("start private Git command", source));
  }
  if (ran->input_error) {
    return std::unexpected(RepoCommitError::io("write private Git input", fs::Error::from_errno(*ran->input_error)));
  }
  if (!ran->success() || ran->abandoned || ran->out_truncated) {
    return std::unexpected(store_failure(root, repo::repo_message_error(kCommandFailed), ran->err));
  }
  return std::move(ran->out);
}

RepoCommitError store_failure(const GitCommandRoot& root, RepoCommitError failure, std::string_view git_said) {
  bool full = false;
  for (auto words : kFullDiskWords) full = full || git_said.find(words) != std::string_view::npos;
  struct statvfs disk {};
  if (!full && ::fstatvfs(root.objects().get(), &disk) == 0) {
    full = std::uint64_t{disk.f_bavail} * disk.f_frsize < kStoreFullBelow;
  }
  if (!full) return failure;
  return RepoCommitError::io("write the watcher's Git store, whose disk is full", fs::Error::from_errno(ENOSPC));
}

}  // namespace kavro::git_snapshot
