// Pack git runs against HTTPS remotes served by git http-backend: cloning a
// pack source, the destination check in front of every network run, and
// where the token goes.

#include <gtest/gtest.h>

#include "pack/archive_limits.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_tracked_source.hpp"
#include "pack_git_fixture.hpp"

namespace kavro::pack {
namespace {

using testing::kToken;
using testing::scratch_git;

// Searched for in a server's transcript: finding it shows that a request carried credentials, and
// its absence is how a test shows the token was held back.
constexpr const char* kAuthorization = "Authorization:";
namespace stdfs = std::filesystem;

// Fixture with two commits of one pack, laid out so that every ref names a known one: main stands
// at second_, while the tag v1.0 and the branch dev stay at first_. The base class supplies the
// two servers, packs_ and other_.
class PackGitRemote : public testing::PackGitRemotes {
 protected:
  // The base SetUp has to run first, because packs_root() and packs_ are used right after it.
  void SetUp() override {
    PackGitRemotes::SetUp();
    first_ = make_remote(packs_root(), "shop", {{"pack.json", "{\"id\":\"shop\"}\n"}, {"a.txt", "one\n"}});
    bare_ = packs_root() / "shop.git";
    scratch_git(bare_, {"tag", "v1.0", first_});
    // Moves main past the tag. Without this second commit a clone that ignored its ref would still
    // land on the wanted commit and the ref cases would prove nothing.
    second_ = commit_on_remote(bare_, "main", {{"a.txt", "two\n"}});
    scratch_git(bare_, {"branch", "dev", first_});
    repository_ = packs_->url("shop.git");
  }

  // A pack git directory whose origin is `origin`, at the remote's main.
  std::filesystem::path local_git_dir(const std::string& origin) {
    // The path is fixed, so a test that needs a second directory removes the first one before
    // calling again; otherwise adding origin a second time fails.
    const auto git_dir = root() / "local.git";
    scratch_git(root(), {"init", "-q", "--bare", "-b", "main", git_dir.string()});
    // This only records the URL in the config. No server is contacted here, so whatever a
    // transcript holds comes from the test's own runs.
    scratch_git(root(), {"--git-dir", git_dir.string(), "remote", "add", "origin", origin});
    return git_dir;
  }

  // Full commit ids: first_ is the commit under v1.0 and dev, second_ is the tip of main.
  std::string first_;
  std::string second_;
  std::filesystem::path bare_;
  std::string repository_;
};

// Clones the same repository through each kind of ref and compares both the returned commit and
// the checked-out HEAD. With no ref the result is second_, the tip of main; the other three cases
// all lead to first_.
TEST_F(PackGitRemote, CloneByTagBranchAndCommit) {
  struct Case {
    const char* name;
    std::optional<std::string> ref;
    std::string want;
  };
  const Case cases[] = {
      {"default branch", std::nullopt, second_},
      {"tag", "v1.0", first_},
      {"branch", "dev", first_},
      {"commit", first_, first_},
  };
  // The credential is bound to this one repository URL and stays in force for the whole loop.
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh path because a clone refuses a destination that exists. The parent
    // directory is not made here, so the clone has to create it.
    const auto dest = root() / "fetch" / std::to_string(n++);
    auto head = clone_pack_source(repository_, c.ref, dest);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, c.want);
    // Asks git itself, so a correct return value over a wrong checkout still fails.
    EXPECT_EQ(scratch_git(dest, {"rev-parse", "HEAD"}), c.want);
    // With core.symlinks off, git writes a committed link as a plain text file, so a later
    // checkout in this directory creates no links either.
    EXPECT_EQ(scratch_git(dest, {"config", "core.symlinks"}), "false");
  }
  // Shows that the clones above really authenticated, rather than being served without an account.
  EXPECT_NE(packs_->transcript().find(kAuthorization), std::string::npos);
}

// A hostile remote's tree is judged from git's objects before checkout: a
// file over the byte limit, too many files, or a committed link write
// nothing into the destination. A preview's fetch takes one commit only.
TEST_F(PackGitRemote, TreesOverTheLimitsOrHoldingLinksAreRefusedBeforeCheckout) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  // Low limits keep the test trees small: four files and 4096 bytes in total. The shop pack, with
  // two short files, still fits and is cloned at the end.
  const ScopedArchiveLimits limits(ArchiveLimits{4, 4096});
  const auto linked_work = root() / "linked-work";
  make_remote(packs_root(), "linked", {{"pack.json", "{}\n"}});
  // The fixture's helper takes file names and contents, so the link is committed in an ordinary
  // work clone and pushed from there.
  scratch_git(root(), {"clone", "-q", (packs_root() / "linked.git").string(), linked_work.string()});
  // Git stores only the target path of a link, so the target is never read while the commit is
  // made.
  stdfs::create_symlink("/etc/passwd", linked_work / "passwd");
  scratch_git(linked_work, {"add", "-A"});
  scratch_git(linked_work, {"commit", "-q", "-m", "link"});
  scratch_git(linked_work, {"push", "-q", "origin", "main"});
  // 5000 spaces plus the three bytes of "{}\n" make 5003 bytes, over the 4096 limit with a single
  // file, so the file count cannot be the cause.
  make_remote(packs_root(), "huge", {{"pack.json", std::string(5000, ' ') + "{}\n"}});
  // Five files of a few bytes each: over the limit of four files and far under the byte limit.
  make_remote(packs_root(), "many", {{"pack.json", "{}\n"}, {"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}});
  const std::string over =
      "this pack is over the archive limit of 4 files and 4096 bytes. An administrator "
      "changes that under Settings → Packs → Archive";
  struct Case {
    const char* name;
    const char* repository;
    std::string want;
  };
  const Case cases[] = {{"a file over the byte limit", "huge.git", over},
                        {"one file too many", "many.git", over},
                        {"a committed link", "linked.git", "a pack file cannot be a symlink"}};
  int n = 0;
  // Both depths are tried, so the refusal cannot depend on how much history was fetched.
  for (const auto depth : {PackCloneDepth::kLatestOnly, PackCloneDepth::kFullHistory}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto dest = root() / "hostile" / std::to_string(n++);
      // Every case has its own repository, and the credential must name that one or the server
      // would not let the fetch through to the tree check.
      const ScopedPackGitCredential other(PackGitCredential{kToken, packs_->url(c.repository)});
      auto head = clone_pack_source(packs_->url(c.repository), std::nullopt, dest, depth);
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), c.want);
      // The iterator throws if the directory is missing, so a refused clone is expected to leave
      // its destination behind, holding nothing but .git.
      for (const auto& entry : stdfs::directory_iterator(dest)) {
        EXPECT_EQ(entry.path().filename(), ".git") << "checked out: " << entry.path();
      }
    }
  }
  const auto shallow = root() / "shallow";
  const ScopedPackGitCredential again(PackGitCredential{kToken, repository_});
  // The remote's main has two commits, so a count of 1 below can only come from a fetch cut to the
  // latest one.
  auto head = clone_pack_source(repository_, std::nullopt, shallow, PackCloneDepth::kLatestOnly);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, second_);
  EXPECT_EQ(scratch_git(shallow, {"rev-parse", "--is-shallow-repository"}), "true");
  EXPECT_EQ(scratch_git(shallow, {"rev-list", "--count", "HEAD"}), "1");
}

// However small the tree, the fetch itself is bounded while it runs: the
// pack git sends may not grow past the file ceiling on disk.
TEST_F(PackGitRemote, AFetchLargerThanTheFileCeilingStopsWhileItRuns) {
  std::string noise;
  // A fixed start value gives the same file on every run. It must not be zero, since xorshift
  // never leaves zero.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < (1 << 20); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Maps the state to one of 90 printable characters, '!' to 'z'. Each carries about 6.5 bits,
    // so the 1 MiB file cannot compress much below 0.8 MiB and stays well above the 256 KiB
    // ceiling.
    noise += static_cast<char>('!' + static_cast<int>(state % 90));
  }
  make_remote(packs_root(), "bulky", {{"pack.json", "{}\n"}, {"noise.txt", noise}});
  const ScopedPackGitCredential credential(PackGitCredential{kToken, packs_->url("bulky.git")});
  // The resolver is carried over from the current settings because the test server's name is known
  // only to it; just the file ceiling changes.
  const ScopedPackGitNetwork small(PackGitNetwork{pack_git_network().resolve, kPackGitTimeLimit, 256 * 1024});
  auto head = clone_pack_source(packs_->url("bulky.git"), std::nullopt, root() / "bulky", PackCloneDepth::kLatestOnly);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), kPackGitFileTooLarge);
  // The counterpart with 4 MiB, more than the whole file even uncompressed. Its success shows that
  // the ceiling, and nothing else about this repository, stopped the first clone.
  const ScopedPackGitNetwork roomy(PackGitNetwork{pack_git_network().resolve, kPackGitTimeLimit, 4 << 20});
  auto fits = clone_pack_source(packs_->url("bulky.git"), std::nullopt, root() / "fits", PackCloneDepth::kLatestOnly);
  EXPECT_TRUE(fits) << fits.error();
}

// The refused inputs run first and without a credential, so the transcript can be checked for
// emptiness before the last case contacts the server.
TEST_F(PackGitRemote, CloneRefusesBadRefsAndExistingDestinations) {
  // The longest ref that is accepted; the first refused case is one byte longer.
  const std::string longest(128, 'a');
  struct Case {
    const char* name;
    std::string ref;
  };
  // Several of these would mean something else on a git command line: a leading dash starts an
  // option, two dots form a range and a colon splits a refspec.
  const Case refused[] = {{"129 bytes", std::string(129, 'a')},
                          {"dash", "-b"},
                          {"dots", "a..b"},
                          {"blank", "a b"},
                          {"empty", ""},
                          {"colon", "a:b"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto head = clone_pack_source(repository_, c.ref, root() / "never");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "a pack source ref is a branch or tag name");
  }
  // Even an empty directory counts as existing.
  std::filesystem::create_directories(root() / "exists");
  auto exists = clone_pack_source(repository_, std::nullopt, root() / "exists");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), "the pack fetch directory already exists");
  EXPECT_EQ(packs_->transcript(), "") << "nothing reached the server";

  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  auto missing = clone_pack_source(repository_, longest, root() / "longest");
  ASSERT_FALSE(missing);
  // The 128-byte name passes the ref check and reaches git, which finds no such branch or tag. The
  // prefix marks a failure of git, unlike the fixed refusals above.
  EXPECT_TRUE(missing.error().starts_with("git failed: ")) << missing.error();
}

// A full-length id in upper case is handled as a commit, not as a branch name, and is then
// compared exactly. The repository does hold this commit in lower case, yet the clone is refused.
TEST_F(PackGitRemote, UpperCaseCommitIsNotTheLockedCommit) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  std::string upper = first_;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto head = clone_pack_source(repository_, upper, root() / "upper");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "the locked commit is not in that repository");
}

TEST_F(PackGitRemote, PrivateAddressesNeedTheOperatorSetting) {
  // Removes the variable for this test only, so the server's loopback address is no longer
  // permitted.
  const testing::ScopedEnv off("KAVRO_OUTBOUND_ALLOW_PRIVATE", std::nullopt);
  auto head = clone_pack_source(repository_, std::nullopt, root() / "refused");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "a pack repository host cannot be loopback, private, or link-local");
  // The runner checks on its own too, for remotes no gate saw.
  const auto git_dir = local_git_dir(repository_);
  // Calls the runner directly, past the check in clone_pack_source. The different error text shows
  // which of the two checks refused.
  auto fetched = run_pack_git(git_dir, std::nullopt, {"fetch", "origin"});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "the destination address is not allowed");
  // Covers both attempts: neither sent a request.
  EXPECT_EQ(packs_->transcript(), "");
}

TEST_F(PackGitRemote, SecondDnsAnswerCannotRedirectGit) {
  // The check resolves once and git is pinned to that answer: a name the
  // system resolver does not know at all is still reached.
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  const auto git_dir = local_git_dir(repository_);
  // Naming main makes FETCH_HEAD point at that branch, which the next check compares with second_.
  auto fetched = run_pack_git_checked(git_dir, std::nullopt, {"fetch", "origin", "main"});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(scratch_git(root(), {"--git-dir", git_dir.string(), "rev-parse", "FETCH_HEAD"}), second_);
}

// One credential stays in force through four scopes while the remote configuration varies. The
// second server must see requests but never the token, which is checked once at the end over its
// whole transcript.
TEST_F(PackGitRemote, TokenGoesOnlyToItsRepository) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  {
    SCOPED_TRACE("fetch origin, origin is the repository");
    const auto git_dir = local_git_dir(repository_);
    auto fetched = run_pack_git_checked(git_dir, std::nullopt, {"fetch", "origin"});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_NE(packs_->transcript().find(kAuthorization), std::string::npos);
    // Frees the fixed path for the next scope's local_git_dir.
    std::filesystem::remove_all(git_dir);
  }
  // The same repository name on the second server, so a rewritten or separate push URL leads to
  // something that exists there.
  make_remote(other_root(), "shop", {{"a.txt", "elsewhere\n"}});
  {
    SCOPED_TRACE("insteadOf sends the repository elsewhere");
    const auto git_dir = local_git_dir(repository_);
    // Git replaces the first server's URL prefix with the second's, so origin still reads as the
    // credential's repository while the connection goes to the other host.
    scratch_git(root(),
                {"--git-dir", git_dir.string(), "config", "url." + other_->url("") + ".insteadOf", packs_->url("")});
    auto fetched = run_pack_git(git_dir, std::nullopt, {"fetch", "origin"});
    ASSERT_TRUE(fetched) << fetched.error();
    // The run itself starts, so this is git's own exit status: with no token offered, the second
    // server turns the fetch down.
    EXPECT_NE(fetched->status, 0) << "the second server wants its own account";
    std::filesystem::remove_all(git_dir);
  }
  {
    SCOPED_TRACE("pushurl elsewhere");
    const auto git_dir = local_git_dir(repository_);
    scratch_git(root(), {"--git-dir", git_dir.string(), "config", "remote.origin.pushurl", other_->url("shop.git")});
    // Fetching uses the normal URL and brings in the commit that the push then offers to the
    // second server as FETCH_HEAD. Only the transcript matters, so the push result is dropped.
    auto fetched = run_pack_git_checked(git_dir, std::nullopt, {"fetch", "origin", "main"});
    ASSERT_TRUE(fetched) << fetched.error();
    (void)run_pack_git(git_dir, std::nullopt, {"push", "origin", "FETCH_HEAD:refs/heads/copy"});
    std::filesystem::remove_all(git_dir);
  }
  {
    SCOPED_TRACE("rev-parse");
    auto parsed = run_pack_git(bare_, std::nullopt, {"rev-parse", "HEAD"});
    ASSERT_TRUE(parsed) << parsed.error();
  }
  const std::string other = other_->transcript();
  // Checked before the missing header, because a transcript with no requests would satisfy that
  // check as well.
  EXPECT_NE(other.find("GET"), std::string::npos) << "the second server was reached";
  EXPECT_EQ(other.find(kAuthorization), std::string::npos) << other;
}

TEST_F(PackGitRemote, TokenWithoutRepositoryGoesNowhere) {
  // A token bound to no repository is never offered, even to the server that would accept it, so
  // the fetch starts and then fails for want of an account.
  const ScopedPackGitCredential credential(PackGitCredential{kToken, std::nullopt});
  const auto git_dir = local_git_dir(repository_);
  auto fetched = run_pack_git(git_dir, std::nullopt, {"fetch", "origin"});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_NE(fetched->status, 0);
  EXPECT_EQ(packs_->transcript().find(kAuthorization), std::string::npos);
}

// Adds an installed pack to the remotes: folder_ holds the pack's files and git_dir_ its history,
// kept apart so that the folder has no .git of its own.
class TrackedSource : public PackGitRemote {
 protected:
  // The pack folder as installed at `commit`, with its git directory made
  // from the repository.
  void install_at(const std::string& commit) {
    const auto fetched = root() / "fetched";
    ASSERT_TRUE(clone_pack_source(repository_, commit, fetched));
    folder_ = root() / "system/packs/shop";
    stdfs::create_directories(folder_);
    for (const auto& e : stdfs::directory_iterator(fetched)) {
      // The clone's own .git is left behind, since saving a pack refuses a folder that contains
      // one.
      if (e.path().filename() != ".git")
        stdfs::copy(e.path(), folder_ / e.path().filename(), stdfs::copy_options::recursive);
    }
    git_dir_ = pack_git_dir(root(), "shop");
    auto made = create_pack_dev_repository(git_dir_, folder_, commit, repository_);
    ASSERT_TRUE(made) << made.error();
  }
  bool remote_has_ancestor(const std::string& commit) {
    proc::Command cmd;
    cmd.program = "git";
    cmd.args = {"--git-dir", bare_.string(), "merge-base", "--is-ancestor", commit, "main"};
    cmd.env = proc::base_environment();
    auto out = proc::run(cmd);
    // Git exits with 0 only when the commit is an ancestor. Every other outcome, a run that failed
    // to start included, counts as no.
    return out && out->exit_code == 0;
  }

  stdfs::path folder_;
  stdfs::path git_dir_;
};

TEST_F(TrackedSource, PushesADescendantOfTheInstalledCommit) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  install_at(second_);
  // symlink_status does not follow links, so even a dangling link named .git would be noticed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder_ / ".git")));
  testing::write_file(folder_ / "a.txt", "local edit\n");
  // The last argument is the commit the pack was installed from; the new commit must build on it
  // for the push to be a plain advance of main.
  auto pushed = retain_tracked_installed_source(git_dir_, folder_, repository_, "Save.", second_);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(scratch_git(bare_, {"rev-parse", "main"}), *pushed);
  EXPECT_TRUE(remote_has_ancestor(second_));
  EXPECT_EQ(scratch_git(bare_, {"show", "main:a.txt"}), "local edit");
}

TEST_F(TrackedSource, UnrelatedLocalHistoryIsJoinedToTheInstalledCommit) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  folder_ = root() / "system/packs/shop";
  testing::write_file(folder_ / "a.txt", "fresh\n");
  git_dir_ = pack_git_dir(root(), "shop");
  // Starts a separate history that shares no commit with the remote, unlike install_at, which
  // begins from the repository.
  ASSERT_TRUE(init_pack_dev_git(git_dir_, folder_, "Create pack."));
  auto pushed = retain_tracked_installed_source(git_dir_, folder_, repository_, "Save.", second_);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_TRUE(remote_has_ancestor(second_));
  EXPECT_EQ(scratch_git(bare_, {"rev-parse", "main"}), *pushed);
  EXPECT_EQ(scratch_git(bare_, {"show", "main:a.txt"}), "fresh");
  // %P prints the parent ids separated by a space: 40 + 1 + 40 = 81 characters means exactly two
  // parents.
  EXPECT_EQ(scratch_git(bare_, {"log", "-1", "--format=%P", "main"}).size(), 81u) << "a merge commit";
}

TEST_F(TrackedSource, DivergedServerGivesTheFixedText) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  // Installs the older commit while main is already at second_, so the saved edit and main both
  // descend from first_ and the push cannot fast-forward.
  install_at(first_);
  testing::write_file(folder_ / "a.txt", "local edit\n");
  auto pushed = retain_tracked_installed_source(git_dir_, folder_, repository_, "Save.", first_);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "git failed: the repository already has commits this pack does not; the push was not sent");
  // The remote still has its own tip: nothing was forced over it.
  EXPECT_EQ(scratch_git(bare_, {"rev-parse", "main"}), second_);
}

// Starts from a valid install and spoils one thing per call. The .git file comes last because it
// stays in the folder.
TEST_F(TrackedSource, RefusalsBeforeAnyGitRun) {
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository_});
  install_at(second_);
  EXPECT_EQ(
      retain_tracked_installed_source(git_dir_, folder_, "https://packs.example.test/other", "Save.", second_).error(),
      "the pack development repository does not match the install record");
  // v1.0 is a real tag in this repository, but the install record must give a full commit id.
  EXPECT_EQ(retain_tracked_installed_source(git_dir_, folder_, repository_, "Save.", "v1.0").error(),
            "a pack commit must be a 40-character sha");
  // A plain file named .git is enough for the refusal; it need not be a directory.
  testing::write_file(folder_ / ".git", "gitdir: x\n");
  EXPECT_EQ(retain_tracked_installed_source(git_dir_, folder_, repository_, "Save.", second_).error(),
            "a pack folder cannot contain .git");
}

}  // namespace
}  // namespace kavro::pack
