/*
 * Sets up a module's git home and serialises work on it. Both public lock functions go through one
 * helper, which creates the home, opens the lock file and takes an flock on it; the guard it
 * returns owns that descriptor, so its lifetime is the lock's. Preparation takes no lock itself.
 * It creates directories first, then the repository, then the exclude file, and tests for the last
 * two before writing, so repeated calls leave finished parts alone.
 */
#include "git_run/git_home.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fs/directory_chain.hpp"
#include "git_run/detail/path_kind.hpp"
#include "git_run/git_runner.hpp"

namespace kavro::git_run {
namespace {

// How often a bounded wait asks for the lock again: short beside any bound
// a caller sets, long beside the cost of asking.
constexpr auto kLockPoll = std::chrono::milliseconds(20);

// Git's ignore rules of the private repository defer to the module's own.
constexpr std::string_view kExcludeText = "# The module's .gitignore decides what is published.\n";

std::expected<void, fs::Error> make_directories(const std::filesystem::path& path) {
  auto dir = fs::open_or_create_path_nofollow(path, 0777);
  if (!dir) return std::unexpected(dir.error().error);
  return {};
}

}  // namespace

ModuleGitPaths module_git_paths(const std::filesystem::path& home) {
  return ModuleGitPaths{home, home / "settings.json", home / "git", home / "work"};
}

std::filesystem::path git_home_of(const std::filesystem::path& module_root) { return module_root / kGitHomeRelative; }

// The lock belongs to the open file, and each call opens the file anew. Two threads of one process
// therefore exclude each other, and a caller that already holds the lock would wait for itself:
// without end when there is no bound.
std::expected<GitLockGuard, ModuleGitError> take_git_lock(const std::filesystem::path& home, std::string_view file_name,
                                                          std::string_view open_message, std::string_view lock_message,
                                                          std::optional<std::chrono::milliseconds> bound) {
  auto dir = fs::open_or_create_path_nofollow(home, 0777);
  if (!dir) return std::unexpected(fs_failure("module_git: cannot create Git home: ", dir.error().error));
  int fd = -1;
  const std::string name(file_name);
  do {
    // O_NOFOLLOW refuses a link in place of the lock file, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no reader. The file is neither truncated nor written, since only
    // the lock on it matters.
    fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fs_failure(open_message, fs::Error::from_errno(errno)));
  fs::FileFd file(fd);
  int locked = 0;
  if (bound) {
    const auto deadline = std::chrono::steady_clock::now() + *bound;
    // The deadline is looked at only after a failed try, so a bound of 0 still makes one attempt.
    // With 50 ms the tries come at about 0, 20, 40 and 60 ms, and the last one gives up: a wait
    // can overrun its bound by about one poll. Errors other than a held lock or an interruption
    // leave the loop at once and are reported below.
    while ((locked = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(ModuleGitError::of(
            fmt::format("{}another operation held it for more than {} ms", lock_message, bound->count())));
      }
      std::this_thread::sleep_for(kLockPoll);
    }
  } else {
    do {
      locked = ::flock(file.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  if (locked != 0) {
    // Closing the file may overwrite errno, so it is saved first.
    const int err = errno;
    file.close();
    return std::unexpected(fs_failure(lock_message, fs::Error::from_errno(err)));
  }
  return GitLockGuard(std::move(file));
}

std::expected<GitLockGuard, ModuleGitError> lock_git_operations(const std::filesystem::path& home,
                                                                std::optional<std::chrono::milliseconds> bound) {
  return take_git_lock(home, "publishing.lock", "module_git: cannot open Git operation lock: ",
                       "module_git: cannot lock Git operations: ", bound);
}

// Takes the module root, whereas the operation lock takes the git home itself. This wait has no
// time limit.
std::expected<GitLockGuard, ModuleGitError> lock_git_credentials(const std::filesystem::path& module_root) {
  return take_git_lock(git_home_of(module_root), "credential.lock", "module_git: cannot open Git credential lock: ",
                       "module_git: cannot lock Git credentials: ", std::nullopt);
}

std::expected<void, ModuleGitError> prepare_git_dir(const ModuleGitPaths& paths) {
  if (auto made = make_directories(paths.git_dir); !made) {
    return std::unexpected(fs_failure("module_git: cannot create git dir: ", made.error()));
  }
  if (auto made = make_directories(paths.work_tree); !made) {
    return std::unexpected(fs_failure("module_git: cannot create checkout: ", made.error()));
  }
  // HEAD serves as the mark of an initialised repository; while it is there, neither git command
  // below runs again.
  if (!git_run::detail::names_regular_file(paths.git_dir / "HEAD")) {
    // No template: the repository gets no sample hooks and no template
    // exclude file, which would stand in the way of ours.
    auto init = run_git(paths, default_identity(), {"init", "--template=", "--initial-branch", "main"});
    if (!init) return std::unexpected(init.error());
    auto bare = run_git(paths, default_identity(), {"config", "core.bare", "false"});
    if (!bare) return std::unexpected(bare.error());
  }
  const auto info = paths.git_dir / "info";
  // The test follows links: a link to a regular file counts as present and stays, while a dangling
  // one counts as missing and goes through the removal and create below.
  if (!git_run::detail::names_regular_file(info / "exclude")) {
    auto dir = fs::open_or_create_path_nofollow(info, 0777);
    if (!dir) return std::unexpected(fs_failure("module_git: cannot create exclude dir: ", dir.error().error));
    // An entry that is there but no regular file (a link, a directory) is
    // never written through: the exclusive create refuses it.
    (void)fs::remove_file_at(*dir, "exclude");
    auto written = fs::write_new_file_at(*dir, "exclude", kExcludeText, 0666);
    if (!written) return std::unexpected(fs_failure("module_git: cannot write exclude: ", written.error()));
  }
  return {};
}

}  // namespace kavro::git_run
