/*
 * Checks how one module's tree is exported at a release commit, from a git checkout and from an
 * unpacked image, then checks the git failure summary and the hardened git runner. The export
 * tests share a fixture that builds a release in its own temporary folder, and they compare
 * entries as lines of mode and path. A checkout export extracts into a folder that the result
 * owns, while an image export points at the image's own files.
 */
#include "hosted_git/tree_export.hpp"

#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hosted_git/hardened_git.hpp"
#include "release_fixture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace kavro::hosted_git {
namespace {

using testing::git;
using testing::names_in;
using testing::write_file;

// Keeps the order given, so one string comparison checks modes, paths, sorting and the absence of
// extra entries.
std::string describe(const std::vector<HostedTreeEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.mode + " " + e.path + "\n";
  return out;
}

using kavro::test::ScopedEnv;

class TreeExportTest : public ::testing::Test {
 protected:
  // Must stay above release: members are built in order, so the folder exists when the release is
  // made in it and is removed after release is destroyed.
  kavro::test::TempDir tmp;
  testing::ReleaseFixture release = testing::make_release(tmp.path());
};

TEST_F(TreeExportTest, FromACheckoutAtItsCommit) {
  // A later commit changes the module; the export still shows the release.
  write_file(release.checkout / "repo" / "modules" / "core" / "later.txt", "later\n");
  // The commit moves HEAD past release.commit, so an export that read HEAD or the working tree
  // would list later.txt.
  git(release.checkout, {"add", "-A"});
  git(release.checkout, {"commit", "-q", "-m", "later"});

  // Declared outside the block so the path can still be checked after tree is destroyed.
  std::filesystem::path workspace;
  std::filesystem::path readme;
  {
    auto tree = export_module_tree(release.checkout, "core", release.commit);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    EXPECT_EQ(describe(tree->entries),
              "100644 README.md\n100755 bin/run.sh\n100644 conf/settings.json\n100644 system/web-app/index.html\n");
    ASSERT_TRUE(tree->workspace.has_value());
    workspace = tree->workspace->path();
    EXPECT_TRUE(workspace.filename().string().starts_with(".tmp"));
    // The prefix .tmp takes 4 characters, which leaves 6 for the rest of the name.
    EXPECT_EQ(workspace.filename().string().size(), 10u);
    EXPECT_FALSE(std::filesystem::exists(workspace / "tree.tar"));
    // The first entry is README.md, because an upper-case R sorts before the b of bin in byte
    // order.
    readme = tree->entries.front().source;
    EXPECT_TRUE(readme.string().starts_with(workspace.string()));
    EXPECT_TRUE(std::filesystem::is_regular_file(readme));
  }
  // Dropping the result takes the extracted files with it.
  EXPECT_FALSE(std::filesystem::exists(workspace));
}

TEST_F(TreeExportTest, FromAnUnpackedImageWithModesFromAnyExecuteBit) {
  const auto core = release.image / "repo" / "modules" / "core";
  // One execute bit for owner, group or others is enough for 100755: 0744 has the owner's, 0654
  // the group's and 0601 the others'. 0640 has none and becomes 100644.
  write_file(core / "modes" / "a", "a", 0744);
  write_file(core / "modes" / "b", "b", 0640);
  write_file(core / "modes" / "c", "c", 0654);
  write_file(core / "modes" / "d", "d", 0601);
  // On disk this is a single name holding a backslash; the export lists it as back/slash.txt.
  write_file(core / "back\\slash.txt", "b");
  // This file, the nested .git and the symlink below are missing from the expected list: the
  // export skips all three kinds.
  write_file(core / "node_modules" / "dep" / "index.js", "x");
  write_file(core / "nested" / ".git" / "HEAD", "x");
  std::filesystem::create_symlink("README.md", core / "link.md");

  auto tree = export_module_tree(release.image, "core", release.commit);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_FALSE(tree->workspace.has_value());
  EXPECT_EQ(describe(tree->entries),
            "100644 README.md\n100644 back/slash.txt\n100755 bin/run.sh\n100644 conf/settings.json\n"
            "100755 modes/a\n100644 modes/b\n100755 modes/c\n100755 modes/d\n100644 system/web-app/index.html\n");
  EXPECT_EQ(tree->entries.front().source, core / "README.md");
}

TEST_F(TreeExportTest, Refusals) {
  {
    // A commit the checkout lacks is refused before any temporary folder exists.
    const auto private_tmp = tmp.path() / "private-tmp";
    std::filesystem::create_directories(private_tmp);
    // With a private TMPDIR, .tmp folders made by other processes cannot disturb the check on
    // names below.
    ScopedEnv env("TMPDIR", private_tmp.string());
    // Forty hex digits have the shape of a full commit id, so the refusal is about a missing
    // object and not a malformed name.
    auto missing = export_module_tree(release.checkout, "core", std::string(40, 'e'));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "database: release commit for core is not in this checkout");
    for (const auto& name : names_in(private_tmp)) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }

  auto no_module = export_module_tree(release.checkout, "nope", release.commit);
  ASSERT_FALSE(no_module.has_value());
  EXPECT_TRUE(no_module.error().text().starts_with("database: release archive of nope failed: "))
      << no_module.error().text();

  auto image_missing = export_module_tree(release.image, "nope", release.commit);
  ASSERT_FALSE(image_missing.has_value());
  EXPECT_EQ(image_missing.error().text(), "database: release image has no repo/modules/nope");
  // None of these names a module directly: ".." leads to repo, "." and the empty name to modules
  // itself, and "core/../root" to a sibling. The message repeats the name unresolved.
  for (const char* escape : {"..", ".", "", "core/../root"}) {
    SCOPED_TRACE(escape);
    auto refused = export_module_tree(release.image, escape, release.commit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), fmt::format("database: release image has no repo/modules/{}", escape));
  }

  const auto hollow = release.image / "repo" / "modules" / "hollow";
  // The folder exists and has content, but only of kinds the export skips, so the error says empty
  // and not missing.
  write_file(hollow / "node_modules" / "x.js", "x");
  write_file(hollow / ".git" / "HEAD", "x");
  std::filesystem::create_symlink(release.image / "repo" / "modules" / "root" / "root.txt", hollow / "link");
  auto empty = export_module_tree(release.image, "hollow", release.commit);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "database: release image repo/modules/hollow is empty");
}

TEST(GitFailureSummaryTest, DropsControlsAndCutsAt160Bytes) {
  // The bytes c2 85 encode the control U+0085, so that input leaves nothing and the fallback text
  // appears. A stray ff becomes U+FFFD, and its literal is split because the b would otherwise be
  // read as part of the hex escape. A character that starts before the cut is kept whole: 159
  // bytes plus a 3-byte sign give 162.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", "git failed"},
      {"only controls", "\n\r\t\x7f\xc2\x85", "git failed"},
      {"message", "fatal: not a tree\n", "fatal: not a tree"},
      {"invalid utf-8",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"long", std::string(200, 'x'), std::string(160, 'x')},
      {"multibyte at the cut", std::string(159, 'x') + "\xe2\x82\xac" + "yyy", std::string(159, 'x') + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git_failure_summary(c.in), c.out);
  }
}

TEST(HardenedGitTest, TheServiceEnvironmentNeitherRedirectsNorReachesGit) {
  kavro::test::TempDir tmp;
  const auto repo = tmp.path() / "repo";
  const auto other = tmp.path() / "other";
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(other);
  git(repo, {"init", "-q"});
  git(other, {"init", "-q"});
  // Git would normally take its repository from these variables before looking at the working
  // folder.
  ScopedEnv redirect("GIT_DIR", (other / ".git").string());
  ScopedEnv work_tree("GIT_WORK_TREE", other.string());
  ScopedEnv secret("KAVRO_PROBE_SECRET", "s3cret");
  // Git prints the repository it really uses, so an inherited GIT_DIR would show up here as the
  // other one.
  auto out = run_hardened_git(repo, {"rev-parse", "--absolute-git-dir"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, (repo / ".git").string() + "\n");

  const auto command = hardened_git_command(repo);
  EXPECT_EQ(command.program, "/usr/bin/git");
  EXPECT_FALSE(proc::get_env(command.env, "KAVRO_PROBE_SECRET").has_value());
  EXPECT_FALSE(proc::get_env(command.env, "GIT_DIR").has_value());
  // These settings skip the system configuration, read an empty global one and make git fail where
  // it would ask for credentials.
  EXPECT_EQ(proc::get_env(command.env, "GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(proc::get_env(command.env, "GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(proc::get_env(command.env, "GIT_TERMINAL_PROMPT"), "0");
  EXPECT_TRUE(has_git_entry(repo));
  EXPECT_FALSE(has_git_entry(tmp.path()));
  git(repo, {"commit", "-q", "--allow-empty", "-m", "x"});
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  EXPECT_TRUE(git_object_exists(repo, head));
  EXPECT_FALSE(git_object_exists(repo, std::string(40, 'e')));
}

}  // namespace
}  // namespace kavro::hosted_git
