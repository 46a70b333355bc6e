// The action dispatch: every action reaches its operation, and a held
// credential lock is released whatever the outcome.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "module_git/connection_book.hpp"
#include "module_git/module_git_action.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Opens the file itself, because flock works per open file: the attempt then fails even against a
// guard held in this same process. LOCK_NB makes it answer at once instead of waiting.
bool credential_lock_free(const stdfs::path& root) {
  const int fd = ::open((git_run::git_home_of(root) / "credential.lock").c_str(), O_RDONLY | O_CLOEXEC);
  // The file is not created here, so a lock file that does not exist yet counts as not free.
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(ModuleGitTest, EveryActionReachesItsOperation) {
  // Sends each request through the dispatcher, never to the operation directly; `fill` adds the
  // fields that one action needs.
  auto run = [&](GitAction action, auto fill) {
    ModuleGitRequest r;
    r.action = action;
    r.module_root = root();
    fill(r);
    return run_module_git_action(std::move(r));
  };
  auto nothing = [](ModuleGitRequest&) {};

  auto status = run(GitAction::kStatus, nothing);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->configured);

  // The message is checked before the repository: without one this error comes first, and with "m"
  // the next call gets as far as the missing repository.
  EXPECT_EQ(run(GitAction::kCommit, nothing).error().message,
            "module_git: commit requires a nonempty message of at most 4096 characters");
  EXPECT_EQ(run(GitAction::kCommit, [](ModuleGitRequest& r) { r.message = "m"; }).error().message,
            "module_git: configure a repository before commit");
  EXPECT_EQ(run(GitAction::kPush, nothing).error().message, "module_git: configure a repository before push");
  EXPECT_EQ(run(GitAction::kPullUpstream, nothing).error().message, "module_git: configure a repository before pull");
  for (auto action : {GitAction::kBeginGithub, GitAction::kCancelGithub}) {
    EXPECT_EQ(run(action, nothing).error().message, "module_git: GitHub approval is handled before Git runs");
  }
  // None of the calls so far, refused or not, may have stored anything.
  EXPECT_FALSE(stdfs::exists(root() / "system/module.config.json"));

  auto saved = run(GitAction::kSaveConnection, [](ModuleGitRequest& r) {
    r.connection_id = "connection:pack";
    r.display_name = "Pack repository";
    r.credential_reference = "secret:PACK";
  });
  ASSERT_TRUE(saved);
  // Read back from the book on disk, so the result does not rest on what the action returned.
  EXPECT_EQ(read_connection_book(root())->entries.at("connection:pack").credential, "secret:PACK");
  auto removed = run(GitAction::kRemoveConnection, [](ModuleGitRequest& r) { r.connection_id = "connection:pack"; });
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed_connections, std::vector<std::string>{"connection:pack"});
  // Removing and adding act on the built-in connection, which is switched off and on again.
  ASSERT_TRUE(run(GitAction::kRemoveTolvarn, nothing));
  EXPECT_FALSE(*builtin_connection_active(root()));
  ASSERT_TRUE(run(GitAction::kAddTolvarn, nothing));
  EXPECT_TRUE(*builtin_connection_active(root()));

  auto configured = run(GitAction::kConfigure,
                        [](ModuleGitRequest& r) { r.configure_request.repository = "https://git.example.test/x.git"; });
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_TRUE(configured->configured);
  // The same action failed earlier for want of a repository. With one configured it gets a step
  // further, to the missing upstream.
  EXPECT_EQ(run(GitAction::kPullUpstream, nothing).error().message,
            "module_git: pull_upstream requires an upstream repository");
}

TEST_F(ModuleGitTest, TheHeldCredentialLockIsReleasedAfterSuccessAndFailure) {
  // Nothing is configured here, so status succeeds and push fails, which covers both ways out.
  for (auto action : {GitAction::kStatus, GitAction::kPush}) {
    ModuleGitRequest r;
    r.action = action;
    r.module_root = root();
    auto lock = git_run::lock_git_credentials(root());
    ASSERT_TRUE(lock);
    // The guard moves into the request, and so ownership passes to the action along with it.
    r.held_credential_lock = std::move(*lock);
    // Shows that the move did not drop the lock; without this, the check after the call would
    // prove little.
    EXPECT_FALSE(credential_lock_free(root()));
    (void)run_module_git_action(std::move(r));
    EXPECT_TRUE(credential_lock_free(root()));
  }
}

TEST(GitActionNamesTest, NamesOfTheTool) {
  EXPECT_EQ(git_action_named("pull_upstream"), GitAction::kPullUpstream);
  EXPECT_EQ(git_action_named("cancel_github"), GitAction::kCancelGithub);
  // The number itself is pinned, so inserting or reordering enumerators before this one fails
  // here.
  EXPECT_EQ(static_cast<int>(GitAction::kPush), 8);
  // Names match only in their exact case.
  EXPECT_FALSE(git_action_named("Status"));
}

}  // namespace
}  // namespace kavro::module_git::testing
