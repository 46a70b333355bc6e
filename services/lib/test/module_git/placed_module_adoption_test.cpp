// Placed modules and the adoption of a checkout into the module's files.

#include <sys/stat.h>
#include <unistd.h>

#include "module_git/adoption.hpp"
#include "module_git/configure.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/placed_module.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Covers how a module root gets its repository settings and how a checkout becomes the module's
// files. The placement tests pass an address to configure_placed_module_git, sometimes after
// configure has saved settings, and read the outcome back through the returned status or
// remote_and_connection. The adoption tests commit a tree into the private working copy, write a
// differing module root, and check what adopt_checkout replaces, keeps, removes or refuses.
constexpr std::string_view kConfigureFirst = "Configure the repository in Settings \u2192 Git first.";

TEST_F(ModuleGitTest, APlacedModuleGetsOriginAndUpstream) {
  const std::string core = official_core_repository_base() + ".git";
  auto placed = configure_placed_module_git(root(), core);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_TRUE(placed->configured);
  EXPECT_EQ(placed->repository, core);
  EXPECT_EQ(placed->upstream, core);
  EXPECT_EQ(placed->branch, "main");
  // The git directory is kept apart from the module root, so git is told where it is instead of
  // searching upwards from the working directory.
  const std::string remotes = git_in(scratch(), {"--git-dir", paths().git_dir.string(), "remote", "-v"});
  EXPECT_NE(remotes.find("origin\t" + core + " (fetch)"), std::string::npos);
  EXPECT_NE(remotes.find("upstream\t" + core + " (fetch)"), std::string::npos);
  // A second placement only reports.
  auto again = configure_placed_module_git(root(), "https://elsewhere.example.test/x.git");
  ASSERT_TRUE(again);
  // The address passed the second time differs on purpose: the existing settings win, and the
  // argument has no effect on them.
  EXPECT_EQ(again->upstream, core);

  auto upstream = remote_and_connection(root(), RemoteSide::kUpstream);
  ASSERT_TRUE(upstream);
  EXPECT_EQ(upstream->url, core);
  // No connection was given at placement; the name follows from the official address.
  EXPECT_EQ(upstream->connection, "tolvarn");
}

TEST_F(ModuleGitTest, PlacedModuleSettingsAreCompletedOrLeftAlone) {
  ConfigureRequest saved;
  saved.repository = "https://git.example.test/own.git";
  ASSERT_TRUE(configure(root(), saved));
  auto placed = configure_placed_module_git(root(), "https://git.example.test/core.git");
  ASSERT_TRUE(placed) << placed.error().message;
  // The saved settings have a repository but no upstream. Placement fills the gap with the
  // module's own repository, not with the address passed as argument.
  EXPECT_EQ(placed->upstream, "https://git.example.test/own.git");

  // A blank upstream given to configure records anonymous access for it,
  // which the placement leaves as it is.
  ConfigureRequest removed = saved;
  // A blank is not the same as leaving the field unset. Unset, as in `saved`, lets placement
  // complete the upstream; a blank removes it and records `anonymous`, and that record stops
  // placement from adding one again.
  removed.upstream = " ";
  ASSERT_TRUE(configure(root(), removed));
  auto left = configure_placed_module_git(root(), "https://git.example.test/core.git");
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->upstream);
  EXPECT_EQ(left->upstream_connection, "anonymous");

  EXPECT_EQ(remote_and_connection(root(), RemoteSide::kRepository)->connection, "anonymous");
  ConfigureRequest connection;
  connection.repository = "https://git.example.test/own.git";
  // The choice is keyed by repository url. The anonymous default above gives way to the secret
  // just for the address listed here.
  connection.connections = {{"https://git.example.test/own.git", "secret:OWN"}};
  ASSERT_TRUE(configure(root(), connection));
  EXPECT_EQ(remote_and_connection(root(), RemoteSide::kRepository)->connection, "secret:OWN");
  EXPECT_EQ(*repository_connection_choice(root(), "https://git.example.test/own.git"), "secret:OWN");
}

TEST_F(ModuleGitTest, ChoicesWithoutSettings) {
  const std::string official = official_root_repository_base();
  EXPECT_EQ(*repository_connection_choice(root(), official + ".git"), "tolvarn");
  EXPECT_EQ(*repository_connection_choice(root(), "https://git.example.test/x"), "anonymous");
  // Asking for a choice must not write settings as a side effect, so the configuration file still
  // does not exist after both questions.
  EXPECT_FALSE(stdfs::exists(root() / "system/module.config.json"));
  EXPECT_EQ(remote_and_connection(root(), RemoteSide::kRepository).error().message, kConfigureFirst);
  ConfigureRequest only_repo;
  only_repo.repository = "https://git.example.test/x";
  ASSERT_TRUE(configure(root(), only_repo));
  // A configured repository does not stand in for a missing upstream: the upstream side gives the
  // same message as a module without settings.
  EXPECT_EQ(remote_and_connection(root(), RemoteSide::kUpstream).error().message, kConfigureFirst);
}

// Prepares the checkout side of an adoption; each test writes the module side itself. The two
// sides overlap on purpose, so that every file stands for one case.
class AdoptionTest : public ModuleGitTest {
 protected:
  void SetUp() override {
    ModuleGitTest::SetUp();
    settings_.repository = "https://git.example.test/x";
    commit_tree({{"same.txt", "same"}, {"changed.txt", "new"}, {"mode.sh", "run"}, {"sub/added.txt", "added"}});
  }
  GitSettings settings_;
};

TEST_F(AdoptionTest, TheModuleTakesTheCheckoutsFiles) {
  // `same.txt` matches the checkout, `changed.txt` differs in content, `mode.sh` differs just in
  // its mode, `gone/old.txt` exists in the module alone, and `sub/added.txt` in the checkout
  // alone.
  write_module({{"same.txt", "same"}, {"changed.txt", "old"}, {"mode.sh", "run"}, {"gone/old.txt", "x"}});
  ::chmod((root() / "mode.sh").c_str(), 0755);
  ::chmod((paths().work_tree / "mode.sh").c_str(), 0644);
  ::chmod((root() / "same.txt").c_str(), 0644);
  ::chmod((paths().work_tree / "same.txt").c_str(), 0644);
  write_file(scratch() / "outside", "other link");
  // The second name shares the inode of `changed.txt`. Writing into the existing file would change
  // both names, so `old` under this one proves that adoption puts a new file in place of the old.
  ASSERT_EQ(::link((root() / "changed.txt").c_str(), (scratch() / "hardlink").c_str()), 0);
  struct stat before {};
  ::stat((root() / "same.txt").c_str(), &before);
  auto adopted = adopt_checkout(root(), paths(), settings_);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(read_file(root() / "changed.txt"), "new");
  EXPECT_EQ(read_file(scratch() / "hardlink"), "old");
  EXPECT_EQ(read_file(root() / "sub/added.txt"), "added");
  EXPECT_FALSE(stdfs::exists(root() / "gone/old.txt"));
  // Removing the last file of a directory leaves the empty directory behind.
  EXPECT_TRUE(stdfs::is_directory(root() / "gone"));
  struct stat after {
  }, mode{};
  ::stat((root() / "same.txt").c_str(), &after);
  // The same inode and modification time show that a file with equal bytes and mode is not
  // rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  ::stat((root() / "mode.sh").c_str(), &mode);
  // The bytes were equal, so the mode alone made the difference: the checkout's 0644 replaces the
  // module's 0755.
  EXPECT_EQ(mode.st_mode & 0777, 0644u);
}

TEST_F(AdoptionTest, LinksAndMissingTreesChangeNothing) {
  write_module({{"same.txt", "same"}, {"changed.txt", "old"}});
  stdfs::create_symlink("/etc/passwd", root() / "sneaky");
  auto refused = adopt_checkout(root(), paths(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "module_git: pull refused: `sneaky` is not an ordinary file or directory; canonical module files were not "
            "changed");
  // `changed.txt` was due for replacement, yet still holds its old bytes: the link is found before
  // the first file is written.
  EXPECT_EQ(read_file(root() / "changed.txt"), "old");
  stdfs::remove(root() / "sneaky");

  GitSettings missing = settings_;
  missing.directory = "nowhere";
  EXPECT_EQ(adopt_checkout(root(), paths(), missing).error().message,
            "module_git: pull refused: selected source directory is missing; canonical module files were not changed");
}

TEST_F(ModuleGitTest, AnAcquiredSourceIsConfiguredFromItsStatus) {
  ModuleGitStatus acquired;
  // A repository of blanks counts as none. The branch is left unset as well, and comes out as
  // `main` once a repository is given.
  acquired.repository = "  ";
  EXPECT_EQ(adopt_acquired_source(root(), acquired).error().message, "module_git: acquired source has no repository");
  acquired.repository = "https://git.example.test/source.git";
  acquired.upstream = "https://git.example.test/upstream.git";
  auto adopted = adopt_acquired_source(root(), acquired);
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_EQ(adopted->branch, "main");
  EXPECT_EQ(adopted->upstream, "https://git.example.test/upstream.git");
}

}  // namespace
}  // namespace kavro::module_git::testing
