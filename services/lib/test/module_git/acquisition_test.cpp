// Acquiring module sources: a plain local directory and a repository served
// by `git http-backend`.

#include "module_git/acquisition.hpp"
#include "git_http_server.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// The smallest tree these tests treat as a complete module. The count of 5 in the local source
// test depends on it, and the refusal test removes two of these files to get its message.
void write_complete_source(const stdfs::path& dir) {
  write_file(dir / "README.md", "# Module\n");
  write_file(dir / "system/declaration.json", R"({"name":"m"})");
  write_file(dir / "system/tools/apply_schema.md", "apply\n");
  write_file(dir / "system/database/schema/001.surql", "DEFINE TABLE t;\n");
  write_file(dir / "system/web-app/package.json", "{}\n");
}

TEST_F(ModuleGitTest, ALocalSourceBecomesOneOfficialCommit) {
  const auto source = scratch() / "source";
  write_complete_source(source);
  // What an acquired tree must never bring along.
  write_file(source / ".env", "SECRET=1");
  // The planted hook and config sit at the same relative path as the git directory the destination
  // gets for itself. Copying them would let the source decide what git runs there.
  write_file(source / ".kavro/module-git/git/hooks/post-checkout", "#!/bin/sh\necho planted\n");
  write_file(source / ".kavro/module-git/git/config", "[core]\n\thooksPath = /tmp\n");
  write_file(source / "system/web-app/node_modules/dep/index.js", "x");
  stdfs::create_symlink("/etc/passwd", source / "link");

  // Neither created nor module is set up by the test, so the acquisition has to make both levels.
  const auto destination = scratch() / "created/module";
  auto status = acquire_source(destination, source.string(), settings_for("https://git.example.test/m.git"),
                               GitCredential{}, std::nullopt);
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(status->current_commit);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(status->pending.empty()) << status->pending.front();
  const auto git_dir = destination / ".kavro/module-git/git";
  // The format prints one line per commit, so matching a single line proves both the author and
  // that there is no second commit.
  EXPECT_EQ(git_in(scratch(), {"--git-dir", git_dir.string(), "log", "--format=%s|%an", "HEAD"}),
            "Official module source|module-admin\n");
  EXPECT_EQ(git_in(scratch(), {"--git-dir", git_dir.string(), "rev-parse", "HEAD"}), *status->current_commit + "\n");
  EXPECT_EQ(read_file(destination / "system/tools/apply_schema.md"), "apply\n");
  for (const char* absent :
       {".env", "link", "system/web-app/node_modules", ".kavro/module-git/git/hooks/post-checkout"}) {
    // symlink_status looks at the entry itself. A plain exists would follow a copied link and
    // report on its target, so a dangling one would pass as absent.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination / absent))) << absent;
  }
  EXPECT_EQ(read_file(git_dir / "config").find("hooksPath"),
            std::string::npos);  // absence-marker: structural (a key of the git configuration)
  EXPECT_EQ(status->repository, "https://git.example.test/m.git");

  auto tree = read_source_tree(destination);
  ASSERT_TRUE(tree) << tree.error().message;
  // Exactly the files from write_complete_source. Neither the planted extras nor the destination's
  // own git directory is counted.
  EXPECT_EQ(tree->size(), 5u);
  EXPECT_EQ(source_acquire_request(settings_for("r"), "c").directory, "");
}

TEST_F(ModuleGitTest, AcquisitionRefusals) {
  const auto source = scratch() / "source";
  write_complete_source(source);
  // One empty hidden file is enough to make the destination count as not empty.
  write_file(scratch() / "busy/.hidden", "");
  EXPECT_EQ(acquire_source(scratch() / "busy", source.string(), settings_for("https://git.example.test/m.git"),
                           GitCredential{}, std::nullopt)
                .error()
                .message,
            "module_git: acquire requires an empty module directory so selected source is not mixed with a scaffold");
  stdfs::remove(source / "README.md");
  // Only the file goes; the web-app folder remains, and an empty folder does not count as source.
  // Both gaps appear in one message, so the check collects them all instead of stopping at
  // README.md.
  stdfs::remove(source / "system/web-app/package.json");
  EXPECT_EQ(check_complete_module_source(source).error().message,
            "module_git: selected source is not a complete module (missing README.md, web-app source). It was not "
            "installed as the standard app.");
}

TEST_F(ModuleGitTest, ARepositorySourceIsClonedWithItsCredential) {
  constexpr std::string_view kToken = "ghp_ACQUIRE_token_5";
  served_bare("source.git");
  write_complete_source(scratch() / "seed");
  // Naming the branch keeps the later push of main independent of the default branch set in the
  // local git configuration.
  git_in(scratch() / "seed", {"init", "-q", "--initial-branch", "main"});
  git_in(scratch() / "seed", {"add", "-A"});
  git_in(scratch() / "seed", {"commit", "-q", "-m", "source"});
  // Pushes through the file system, so filling the repository needs no token. Only the acquisition
  // goes through the HTTP server.
  git_in(scratch() / "seed", {"push", "-q", (scratch() / "srv/source.git").string(), "main"});
  GitHttpServer server(scratch() / "srv", {{"x-access-token", std::string(kToken), true}});
  const std::string url = server.url("source.git");
  // The binding ties the token to this one URL; the refused attempt below passes a credential
  // without any binding.
  const GitCredential credential{std::string(kToken), CredentialBinding{url, "secret:SOURCE"}};

  auto status = acquire_source(scratch() / "module", url, settings_for(url), credential, std::nullopt);
  ASSERT_TRUE(status) << status.error().message;
  // Unlike a local directory, a cloned source keeps its own history: the current commit is the tip
  // of main, not a new official commit. rev-parse ends its output with a newline, hence the added
  // one.
  EXPECT_EQ(*status->current_commit + "\n", git_in(scratch() / "srv/source.git", {"rev-parse", "main"}));
  EXPECT_EQ(read_file(scratch() / "module/README.md"), "# Module\n");

  // Uses a new destination because module now holds files and would be refused for that reason
  // before the credential mattered.
  auto refused = acquire_source(scratch() / "other", url, settings_for(url),
                                GitCredential{"kvleak-wrong-qwzmtrpx", std::nullopt}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kTokenRejected);
  // The token is an unusual string, so finding it in the transcript could not be a coincidence.
  EXPECT_EQ(server.transcript().find("kvleak-wrong-qwzmtrpx"), std::string::npos);
}

}  // namespace
}  // namespace kavro::module_git::testing
