// The git home: its locks across processes and the preparation of the
// private repository.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "git_run/git_home.hpp"
#include "module_git/placed_module.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Whether /proc/locks shows process `pid` waiting for a flock.
bool waiting_for_flock(pid_t pid) {
  // A waiting lock is printed as a line of its own, such as "7: -> FLOCK ADVISORY WRITE 1234 ...",
  // where the arrow takes the second field and pushes the others one place to the right.
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string id = std::to_string(pid);
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow;
    // A held lock has its kind in this field, so it is skipped here even when the same process
    // owns it.
    if (arrow != "->") continue;
    fields >> kind >> mode >> access >> owner;
    // Linux lists a flock under the process id, not the thread id, so a thread of this process
    // that waits is found with getpid().
    if (kind == "FLOCK" && owner == id) return true;
  }
  return false;
}

// The inner scopes matter: each guard is gone before the files are read or rewritten outside it.
TEST_F(ModuleGitTest, FirstLockMakesTheHomeAndAnEmptyLockFileAndKeepsExistingContent) {
  {
    auto lock = git_run::lock_git_operations(paths().home);
    ASSERT_TRUE(lock) << lock.error().message;
  }
  EXPECT_TRUE(stdfs::is_directory(root() / ".kavro/module-git"));
  EXPECT_EQ(read_file(paths().home / "publishing.lock"), "");
  // Both files get some content now, so that a later open which truncated or replaced them would
  // show.
  write_file(paths().home / "publishing.lock", "keep me");
  write_file(paths().home / "credential.lock", "mine too");
  {
    auto ops = git_run::lock_git_operations(paths().home);
    auto creds = git_run::lock_git_credentials(root());
    // Both guards are alive at once, which also shows that the operation lock and the credential
    // lock do not exclude each other.
    ASSERT_TRUE(ops && creds);
  }
  EXPECT_EQ(read_file(paths().home / "publishing.lock"), "keep me");
  EXPECT_EQ(read_file(paths().home / "credential.lock"), "mine too");
}

// flock belongs to the open file, which a forked child shares: the child
// takes its lock before this process opens anything, then holds it until told.
TEST_F(ModuleGitTest, AnotherProcessHoldingTheOperationLockMakesThisOneWait) {
  stdfs::create_directories(paths().home);
  // The child reports through `held` whether it got the lock, and keeps it until a byte arrives
  // through `go`.
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = git_run::lock_git_operations(paths().home);
    // The outcome travels as a byte because a failed assertion in the child would not reach the
    // parent's test result.
    const char byte = lock ? 'y' : 'n';
    (void)!::write(held[1], &byte, 1);
    // The child blocks on this read with the guard alive. It then leaves through _exit, which runs
    // no destructors, so the fixture is not torn down twice; the kernel drops the flock as the
    // process ends.
    char wait = 0;
    (void)!::read(go[0], &wait, 1);
    ::_exit(0);
  }
  char byte = 0;
  // This read blocks until the child has its answer, so the waiter below cannot get to the lock
  // first.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  std::atomic<bool> taken{false};
  // The guard is a temporary that dies at the end of the statement, so the thread gives the lock
  // back as soon as it has noted the result.
  std::thread waiter([&] { taken = git_run::lock_git_operations(paths().home).has_value(); });
  while (!waiting_for_flock(::getpid())) std::this_thread::yield();
  // The kernel has already listed the waiter as blocked, so this check does not depend on timing
  // or on a sleep.
  EXPECT_FALSE(taken);
  (void)!::write(go[1], "x", 1);
  // The join has to follow the byte written to `go`; before it, the waiter would still be blocked
  // behind the child.
  waiter.join();
  EXPECT_TRUE(taken);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped by now, so nothing uses the other ends of the pipes any more.
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
}

// Two guards in one process exclude each other only if each call opens the lock file anew: flock
// works per open file, and a shared descriptor would let both in.
TEST_F(ModuleGitTest, TwoGuardsInOneProcessExcludeEachOther) {
  auto first = git_run::lock_git_operations(paths().home);
  ASSERT_TRUE(first);
  std::atomic<bool> second_taken{false};
  std::thread other([&] {
    auto second = git_run::lock_git_operations(paths().home);
    second_taken = second.has_value();
  });
  while (!waiting_for_flock(::getpid())) std::this_thread::yield();
  EXPECT_FALSE(second_taken);
  // `first` lives until the end of the test, so it has to be released by hand; otherwise the join
  // below would never return.
  first->release();
  other.join();
  EXPECT_TRUE(second_taken);
}

// A bounded wait gives up with an error once the bound has passed, having
// changed nothing; a free lock is taken as before.
TEST_F(ModuleGitTest, ABoundedWaitForTheOperationLockEnds) {
  // The lock is held by the very thread that makes the next call, so a wait without a bound would
  // never end.
  auto held = git_run::lock_git_operations(paths().home);
  ASSERT_TRUE(held);
  // Taken before the call, on a clock that cannot be set back, so the whole wait is measured.
  const auto start = std::chrono::steady_clock::now();
  auto refused =
      configure_placed_module_git(root(), "https://git.example.test/core.git", std::chrono::milliseconds(200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "module_git: cannot lock Git operations: another operation held it for more than 200 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The repository directory is still absent, so the lock comes before any preparation of it.
  EXPECT_FALSE(stdfs::exists(paths().git_dir));

  held->release();
  // The 30 seconds are an upper bound, not a delay: with the lock free the call goes straight on.
  auto placed = configure_placed_module_git(root(), "https://git.example.test/core.git", std::chrono::seconds(30));
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_TRUE(placed->configured);
}

TEST_F(ModuleGitTest, PrepareGivesBranchMainNotBareAndTheExcludeFile) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  EXPECT_TRUE(stdfs::is_directory(paths().work_tree));
  // Git itself is asked, from an unrelated directory and with the repository named outright, so
  // the answers show what git makes of the files.
  EXPECT_EQ(git_in(scratch(), {"--git-dir", paths().git_dir.string(), "symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(git_in(scratch(), {"--git-dir", paths().git_dir.string(), "config", "core.bare"}), "false\n");
  const std::string exclude = read_file(paths().git_dir / "info/exclude");
  EXPECT_EQ(exclude, "# The module's .gitignore decides what is published.\n");
  // The line has 52 characters and its line feed makes 53, so neither a missing nor a doubled line
  // end would pass.
  EXPECT_EQ(exclude.size(), 53u);
}

TEST_F(ModuleGitTest, APreparedHomeRunsNoGitAndKeepsAnEditedExclude) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  write_file(paths().git_dir / "info/exclude", "edited\n");
  // With no git to be found, only a preparation that runs none succeeds.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", scratch().c_str(), 1);
  auto again = git_run::prepare_git_dir(paths());
  ::setenv("PATH", saved_path.c_str(), 1);
  // PATH is already restored at this point, since a failing assertion returns at once and would
  // leave later tests without git.
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_file(paths().git_dir / "info/exclude"), "edited\n");
  // A missing file is written again while an edited one was kept: absence is what triggers the
  // write, not a difference in content.
  stdfs::remove(paths().git_dir / "info/exclude");
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  EXPECT_EQ(read_file(paths().git_dir / "info/exclude"), "# The module's .gitignore decides what is published.\n");
}

TEST_F(ModuleGitTest, AHeadThatIsADirectoryCountsAsMissing) {
  // The path exists but is no regular file, so a mere existence check would take this repository
  // for a prepared one.
  stdfs::create_directories(paths().git_dir / "HEAD");
  auto prepared = git_run::prepare_git_dir(paths());
  // The initialisation ran (git re-initialised the directory) and the next
  // step is git's own refusal of a repository whose HEAD is a directory.
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message.starts_with("module_git: git config failed: ")) << prepared.error().message;
  // `objects` was not created by the test, so its presence proves that the initialisation ran
  // before the failure.
  EXPECT_TRUE(stdfs::is_directory(paths().git_dir / "objects"));
}

TEST_F(ModuleGitTest, AFileWhereTheCheckoutBelongsIsReported) {
  write_file(paths().work_tree, "not a directory");
  auto prepared = git_run::prepare_git_dir(paths());
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message.starts_with("module_git: cannot create checkout: Not a directory"))
      << prepared.error().message;
  // `conflict` stays false: a path that cannot be created is reported as an ordinary failure.
  EXPECT_FALSE(prepared.error().conflict);
}

}  // namespace
}  // namespace kavro::module_git::testing
