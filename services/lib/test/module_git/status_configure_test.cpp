// Status, remotes and configure, against real git.

#include "json/reader.hpp"
#include "module_git/configure.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/official_repository.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

constexpr std::string_view kUpstream = "https://git.example.test/team/upstream.git";

// Sets just the repository and an empty branch, which configure reads as main when nothing else is
// saved. The other options stay unset, which is not the same as blank: the merge tests depend on
// that difference.
ConfigureRequest request_for(std::string_view repository) {
  ConfigureRequest r;
  r.repository = std::string(repository);
  r.branch = "";
  return r;
}

class StatusTest : public ModuleGitTest {
 protected:
  [[nodiscard]] std::string remotes() const {
    // Names the git directory explicitly, so the answer does not depend on the folder the command
    // runs in. Git prints two lines for a remote, one for fetch and one for push.
    return git_in(scratch(), {"--git-dir", paths().git_dir.string(), "remote", "-v"});
  }
};

TEST_F(StatusTest, AnUnconfiguredModuleReportsTheBookAndCreatesNoRepository) {
  auto status = module_git_status(root());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->configured);
  ASSERT_EQ(status->credential_connections.size(), 1u);
  EXPECT_EQ(status->credential_connections[0], (GitConnection{"tolvarn", "Tolvarn Systems", "tolvarn"}));
  // Asking for a status must not set anything up: no repository and no connections file appear.
  // The lock file checked below is what it does leave behind.
  EXPECT_FALSE(stdfs::exists(paths().git_dir));
  EXPECT_FALSE(stdfs::exists(root() / ".kavro/module-git/connections.json"));
  EXPECT_TRUE(stdfs::exists(paths().home / "publishing.lock"));
  // Comparing the whole text pins the key order and shows two kinds of absence: an unset
  // upstream_branch is written as null, while repository and branch are left out altogether.
  EXPECT_EQ(module_git_status_json(*status),
            R"({"upstream_branch":null,"upstream_connection":null,"repository_connection":null,)"
            R"("credential_connections":[{"id":"tolvarn","name":"Tolvarn Systems","credential":"tolvarn"}],)"
            R"("removed_connections":[],"connections":{},"configured":false,"pending":[],"conflicts":[],)"
            R"("ahead":0,"behind":0,"merge_in_progress":false})");
}

TEST_F(StatusTest, ConfigureThenStatusReportsConfiguredWithOriginAndPendingFiles) {
  write_module({{"README.md", "hello"},
                {".env", "TOKEN=x"},
                {".gitignore", "node_modules/\n"},
                {"node_modules/dep/index.js", "x"},
                {"src/app.js", "app"}});
  // The link is not ignored by any pattern, yet it is missing from the pending list below, as are
  // .env and the contents of node_modules.
  stdfs::create_symlink("README.md", root() / "link.md");
  // The spaces around the URL must be trimmed, since both the reported repository and the origin
  // remote are compared with the bare form.
  auto configured = configure(root(), request_for("  " + std::string(kTeamRepo) + " "));
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_TRUE(configured->configured);
  EXPECT_EQ(configured->repository, kTeamRepo);
  EXPECT_EQ(configured->branch, "main");
  EXPECT_FALSE(configured->upstream);
  EXPECT_FALSE(configured->current_commit);
  EXPECT_EQ(configured->pending, (std::vector<std::string>{".gitignore", "README.md", "src/app.js"}));
  EXPECT_EQ(remotes(), std::string("origin\t") + std::string(kTeamRepo) + " (fetch)\norigin\t" +
                           std::string(kTeamRepo) + " (push)\n");
  EXPECT_NE(read_file(root() / "system/module.config.json").find(std::string(kTeamRepo)), std::string::npos);

  auto status = module_git_status(root());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->configured);
  EXPECT_EQ(status->pending, configured->pending);
  const std::string shown = module_git_status_json(*status);
  // The searched text runs from "configured" to "pending" without a gap, so it also shows that no
  // key for an unset upstream or directory is written in between.
  EXPECT_NE(shown.find(R"("configured":true,"repository":"https://git.example.test/team/module.git","branch":"main",)"
                       R"("pending":[".gitignore","README.md","src/app.js"])"),
            std::string::npos)
      << shown;
}

TEST_F(StatusTest, PendingFollowsEditsNewFilesAndDeletions) {
  ASSERT_TRUE(configure(root(), request_for(kTeamRepo)));
  // The committed state to compare with. Against it, kept.txt is equal and not pending, edited.txt
  // differs, new.txt is untracked, and deleted.txt is pending because it is missing from the
  // module folder.
  commit_tree({{"kept.txt", "k"}, {"edited.txt", "1"}, {"deleted.txt", "d"}});
  write_module({{"kept.txt", "k"}, {"edited.txt", "2"}, {"new.txt", "n"}, {".env", "secret"}});
  stdfs::create_symlink("kept.txt", root() / "alias.txt");
  write_module({{".gitignore", "dist/\n"}, {"dist/bundle.js", "b"}});
  auto status = module_git_status(root());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->pending, (std::vector<std::string>{".gitignore", "deleted.txt", "edited.txt", "new.txt"}));
  ASSERT_TRUE(status->current_commit);
  EXPECT_EQ(status->current_commit->size(), 40u);
}

// Runs four configurations in sequence, each starting from what the one before it saved, so the
// steps cannot be reordered.
TEST_F(StatusTest, ConfigureMergesWithTheSavedSettings) {
  ConfigureRequest first = request_for(kTeamRepo);
  first.upstream = std::string(kUpstream);
  first.directory = "mod";
  first.upstream_branch = "stable";
  first.connections = {{std::string(kTeamRepo), "secret:TEAM"}, {"https://other.example.test/x", "anonymous"}};
  auto one = configure(root(), first);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->upstream, kUpstream);
  EXPECT_NE(remotes().find(std::string("upstream\t") + std::string(kUpstream)), std::string::npos);

  // Only a connection changes: everything else stays saved.
  ConfigureRequest connection_only = request_for("");
  // The blank repository means that the saved one is kept, and with it the saved options.
  // Connections merge by URL: the team entry is replaced and the other one stays.
  connection_only.repository_connection = "connection:github";
  connection_only.connections = {{std::string(kTeamRepo), "secret:OTHER"}};
  auto two = configure(root(), connection_only);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->repository, kTeamRepo);
  EXPECT_EQ(two->directory, "mod");
  EXPECT_EQ(two->upstream, kUpstream);
  EXPECT_EQ(two->upstream_branch, "stable");
  EXPECT_EQ(two->repository_connection, "connection:github");
  EXPECT_EQ(two->connections, (std::map<std::string, std::string>{{std::string(kTeamRepo), "secret:OTHER"},
                                                                  {"https://other.example.test/x", "anonymous"}}));

  // A full configure without options drops them but keeps the upstream URL.
  auto three = configure(root(), request_for(kTeamRepo));
  ASSERT_TRUE(three) << three.error().message;
  // Naming the repository again makes this a full configuration, so options left unset are
  // cleared. The upstream and the connections are the exceptions and survive.
  EXPECT_FALSE(three->directory);
  EXPECT_FALSE(three->upstream_branch);
  EXPECT_FALSE(three->repository_connection);
  EXPECT_EQ(three->upstream, kUpstream);
  EXPECT_EQ(three->connections.size(), 2u);

  // A blank upstream removes it, its remote, and makes its access anonymous.
  ConfigureRequest no_upstream = request_for(kTeamRepo);
  // Unset keeps the upstream, as the step before showed, while a string with nothing but spaces
  // removes it.
  no_upstream.upstream = " ";
  auto four = configure(root(), no_upstream);
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_FALSE(four->upstream);
  EXPECT_EQ(four->upstream_connection, "anonymous");
  EXPECT_EQ(remotes().find("upstream"), std::string::npos);  // absence-marker: structural (remote names)
  // Unchanged settings change nothing in the remotes.
  const std::string before = remotes();
  ASSERT_TRUE(configure(root(), no_upstream));
  EXPECT_EQ(remotes(), before);
}

TEST_F(StatusTest, ConfigureRefusals) {
  // With nothing saved there is no repository for a blank one to fall back on, and the refusal
  // must not leave a settings file behind.
  auto never = configure(root(), request_for(" "));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "module_git: configure a repository before changing its connection");
  EXPECT_FALSE(stdfs::exists(root() / "system/module.config.json"));

  ASSERT_TRUE(configure(root(), request_for(kTeamRepo)));
  // Kept so that the last check can show that both refusals below wrote nothing.
  const std::string saved = read_file(root() / "system/module.config.json");
  ConfigureRequest bad_branch = request_for(kTeamRepo);
  bad_branch.branch = "a..b";
  EXPECT_EQ(configure(root(), bad_branch).error().message,
            "module_git: branch must be a Git branch name of at most 128 characters");
  EXPECT_EQ(configure(root(), request_for("https://user:pw@git.example.test/x")).error().message,
            "module_git: repository must not include credentials; store a token in Secrets");
  EXPECT_EQ(read_file(root() / "system/module.config.json"), saved);
}

TEST_F(StatusTest, SavedSettingsThatNoLongerPassAreMendedOrRefused) {
  stdfs::create_directories(root() / "system");
  // Written directly, because configure would not store these values: a local path as repository,
  // an ftp upstream and a connection keyed by a path. A blank repository cannot keep such a
  // source. Naming a new one succeeds and drops the bad upstream and connection, while the valid
  // connection is kept.
  write_file(root() / "system/module.config.json",
             R"({"configure":{"git":{"repository":"/srv/local/repo","upstream":"ftp://old/u","upstream_branch":"x",)"
             R"("connections":{"/bad":"anonymous","https://ok.example.test/r":"secret:K"}}}})");
  auto blank = configure(root(), request_for(""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "module_git: choose a network repository to replace the saved source");

  auto replaced = configure(root(), request_for(kTeamRepo));
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->repository, kTeamRepo);
  EXPECT_FALSE(replaced->upstream);
  EXPECT_EQ(replaced->connections, (std::map<std::string, std::string>{{"https://ok.example.test/r", "secret:K"}}));
}

TEST_F(StatusTest, AssembledCountsAndConflicts) {
  ASSERT_TRUE(configure(root(), request_for(kTeamRepo)));
  commit_tree({{"a.txt", "1"}});
  // The output ends in a newline, so the later uses cut it to the 40 characters of the id.
  const std::string base = git_in(scratch(), {"--git-dir", paths().git_dir.string(), "rev-parse", "HEAD"});
  commit_tree({{"a.txt", "2"}});
  commit_tree({{"a.txt", "3"}});
  // origin's copy of the branch is two commits behind HEAD.
  git_in(scratch(),
         {"--git-dir", paths().git_dir.string(), "update-ref", "refs/remotes/origin/main", base.substr(0, 40)});
  GitSettings s;
  s.repository = std::string(kTeamRepo);
  auto status = assemble_status(root(), paths(), s, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ahead, 2u);
  EXPECT_EQ(status->behind, 0u);
  // There is no origin/missing to count against, so the count is zero and not an error.
  s.branch = "missing";
  auto no_remote_branch = assemble_status(root(), paths(), s, {});
  ASSERT_TRUE(no_remote_branch);
  EXPECT_EQ(no_remote_branch->ahead, 0u);
  EXPECT_FALSE(no_remote_branch->merge_in_progress);
  EXPECT_TRUE(same_tree_as_head(paths(), git_run::default_identity(), "HEAD"));
  EXPECT_FALSE(same_tree_as_head(paths(), git_run::default_identity(), base.substr(0, 40)));
  // A name that does not resolve counts as a different tree, so false can mean either a difference
  // or a failed lookup.
  EXPECT_FALSE(same_tree_as_head(paths(), git_run::default_identity(), "no-such"));
}

TEST_F(StatusTest, ConflictsOfAStoppedMergeAreListedWithoutThePublishedDirectory) {
  // This test does not call configure, so the git directory has to be made ready by hand before
  // the first commit.
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  commit_tree({{"mod/a.txt", "base"}, {"other/b.txt", "base"}});
  const auto wt = paths().work_tree;
  auto git = [&](std::vector<std::string> args) {
    return git_run::run_git(paths(), git_run::default_identity(), std::move(args));
  };
  ASSERT_TRUE(git({"checkout", "-q", "-b", "side"}));
  write_file(wt / "mod/a.txt", "side");
  write_file(wt / "other/b.txt", "side");
  ASSERT_TRUE(git({"commit", "-q", "-am", "side"}));
  ASSERT_TRUE(git({"checkout", "-q", "main"}));
  write_file(wt / "mod/a.txt", "main");
  write_file(wt / "other/b.txt", "main");
  ASSERT_TRUE(git({"commit", "-q", "-am", "main"}));
  // The merge has to fail: both sides changed the same line of both files, and the conflict leaves
  // the merge open for the checks below.
  ASSERT_FALSE(git({"merge", "side"}));
  GitSettings s;
  s.repository = std::string(kTeamRepo);
  s.directory = "mod";
  // other/b.txt is in conflict too, but it lies outside "mod" and is not listed. The entry that
  // remains loses its prefix, so "mod/a.txt" becomes "a.txt", a path as seen from the module
  // folder.
  EXPECT_EQ(conflicted_paths(paths(), s), std::vector<std::string>{"a.txt"});
  auto status = assemble_status(root(), paths(), s, {});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->merge_in_progress);
  EXPECT_EQ(status->conflicts, std::vector<std::string>{"a.txt"});
}

TEST_F(StatusTest, OfficialRepositoriesAreStoredInTheirCanonicalForm) {
  // The base is taken from the function and not written out, so the test holds whatever it is.
  // Spaces and the final slash go, and ".git" is added.
  const std::string official = official_core_repository_base();
  auto configured = configure(root(), request_for(" " + official + "/"));
  ASSERT_TRUE(configured) << configured.error().message;
  EXPECT_EQ(configured->repository, official + ".git");
}

}  // namespace
}  // namespace kavro::module_git::testing
