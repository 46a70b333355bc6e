// The git runner: identity options, the child's environment, error wording.

#include <cstdlib>

#include "../config/env_guard.hpp"
#include "git_http_server.hpp"
#include "git_run/git_runner.hpp"
#include "module_git_fixture.hpp"
#include "proc/command.hpp"
#include "proc/process_runner.hpp"
#include "temp_dir.hpp"

namespace kavro::module_git::testing {
namespace {

// Builds the command without running it, checks the fixed frame around the identity and hands back
// the two configuration values. The layout is -c, name, -c, address, --git-dir, its path,
// --work-tree, its path, and then the caller's own arguments, here the single word "status": nine
// in all.
std::pair<std::string, std::string> identity_args(const git_run::GitIdentity& identity) {
  const auto c = git_run::git_command_with_identity(
      git_run::ModuleGitPaths{"/h", "/h/settings.json", "/h/git", "/h/work"}, identity, {"status"});
  EXPECT_EQ(c.program, "git");
  EXPECT_EQ(c.args.size(), 9u);
  EXPECT_EQ(c.args[0], "-c");
  EXPECT_EQ(c.args[4], "--git-dir");
  EXPECT_EQ(c.args[5], "/h/git");
  EXPECT_EQ(c.args[6], "--work-tree");
  EXPECT_EQ(c.args[7], "/h/work");
  EXPECT_EQ(c.args[8], "status");
  return {c.args[1], c.args[3]};
}

// Names are repaired while addresses are repaired only in part. "  A<d>a\n" loses its outer
// blanks, brackets and line feed and becomes "Ada", but an address with a bracket, such as
// "a@b<c", is replaced as a whole by the default one.
TEST(GitIdentityTest, NamesAndAddressesAreSanitised) {
  struct Case {
    std::string_view label;
    std::string name, email, want_name, want_email;
  };
  const std::string hundred(100, 'n');
  const std::vector<Case> cases = {
      {"plain", "Ada", "ada@example.test", "user.name=Ada", "user.email=ada@example.test"},
      {"blanks, brackets, line feed", "  A<d>a\n", " ada@ex\nample.test ", "user.name=Ada",
       "user.email=ada@example.test"},
      {"blank name", "   ", "x@y", "user.name=module-admin", "user.email=x@y"},
      {"long name cut at 64 characters", hundred, "x@y", "user.name=" + std::string(64, 'n'), "user.email=x@y"},
      {"multibyte counted as characters", std::string(70, 'a') + "", "x@y", "user.name=" + std::string(64, 'a'),
       "user.email=x@y"},
      {"address without at sign", "A", "nobody", "user.name=A", "user.email=module-admin@kavro.localhost"},
      {"address with angle bracket", "A", "a@b<c", "user.name=A", "user.email=module-admin@kavro.localhost"},
  };
  for (const auto& c : cases) {
    // Names the table row in any failure, including those raised inside identity_args.
    SCOPED_TRACE(c.label);
    auto [name, email] = identity_args(git_run::GitIdentity{c.name, c.email});
    EXPECT_EQ(name, c.want_name);
    EXPECT_EQ(email, c.want_email);
  }
  // The accented letter stands behind the 70 plain ones, so the cut at 64 removes it entirely.
  auto [name, email] = identity_args(git_run::GitIdentity{std::string(70, 'a') + "\xC3\xA9", "x@y"});
  EXPECT_EQ(name, "user.name=" + std::string(64, 'a'));
  // Here the two-byte letter comes first and counts as one character: 1 + 63 make 64 characters,
  // though 65 bytes. A cut by bytes would keep one "a" fewer.
  auto [accent, unused] = identity_args(git_run::GitIdentity{"\xC3\xA9" + std::string(70, 'a'), "x@y"});
  EXPECT_EQ(accent, "user.name=\xC3\xA9" + std::string(63, 'a'));
}

TEST_F(ModuleGitTest, GitSeesAClearedEnvironmentWithAPrivateHome) {
  // Both variables are set in the test's own environment, where a child that simply inherited it
  // would see them. GIT_DIR would also send git to another repository.
  ASSERT_EQ(::setenv("KAVRO_TEST_SERVICE_SECRET", "kvleak-s3cr3t-qwzmtrpx", 1), 0);
  ASSERT_EQ(::setenv("GIT_DIR", "/elsewhere", 1), 0);
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  // An alias that runs a command shows what git hands its own children.
  auto env = git_run::run_git(paths(), git_run::default_identity(), {"-c", "alias.showenv=!env", "showenv"});
  ::unsetenv("KAVRO_TEST_SERVICE_SECRET");
  ::unsetenv("GIT_DIR");
  // The variables are unset before this assertion, because a failure here returns at once and
  // would leave them to later tests.
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->find("kvleak-s3cr3t-qwzmtrpx"), std::string::npos);
  EXPECT_EQ(env->find("GIT_DIR=/elsewhere"), std::string::npos);
  // The line feed at the end makes each value match in full, so a limit of 10000 would not pass
  // for 1000. The ssh command has none and is matched only up to its last option here.
  for (const char* line :
       {"GIT_CONFIG_NOSYSTEM=1\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_CONFIG_GLOBAL=/dev/null\n",
        "GIT_HTTP_LOW_SPEED_LIMIT=1000\n", "GIT_HTTP_LOW_SPEED_TIME=60\n", "LANG=C.UTF-8\n",
        "GIT_SSH_COMMAND=ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes"}) {
    EXPECT_NE(env->find(line), std::string::npos) << line;
  }
  // The leading line feed ties the match to the start of a line, so a variable whose name merely
  // ends in HOME is not taken for it.
  const auto home_at = env->find("\nHOME=");
  ASSERT_NE(home_at, std::string::npos);
  // "\nHOME=" is 6 characters long. With "\nHOME=/t/x\n" found at 10, the value starts at 16 and
  // its line ends at 20, giving a length of 20 - 10 - 6 = 4. The search for the end starts one
  // further on, to pass the leading line feed.
  const std::string home = env->substr(home_at + 6, env->find('\n', home_at + 1) - home_at - 6);
  // getenv returns null when HOME is not set, and a string cannot be compared with that.
  EXPECT_NE(home, std::getenv("HOME") != nullptr ? std::getenv("HOME") : "");
  // The directory still exists after git has ended, and being empty it offers git no personal
  // configuration or stored credentials.
  EXPECT_TRUE(stdfs::is_empty(home)) << home;
}

// A host behind a proxy with its own CA hands git exactly those variables:
// a fetch goes through the proxy, the service's secrets stay behind.
TEST_F(ModuleGitTest, TheHostsProxyAndCaVariablesReachGit) {
  // The test server plays the proxy: it needs no real proxy behaviour, since only the request that
  // arrives is looked at.
  GitHttpServer proxy(scratch() / "srv", {});
  test::EnvGuard env;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The lower-case name is deliberate: libcurl, which git uses for HTTP, ignores an upper-case
  // HTTP_PROXY.
  env.set("http_proxy", proxy_url);
  env.set("HTTPS_PROXY", proxy_url);
  env.set("no_proxy", "intranet.example.test");
  env.set("SSL_CERT_FILE", "/etc/ssl/host-ca.pem");
  env.set("GIT_SSL_CAINFO", "/etc/ssl/host-ca.pem");
  env.set("KAVRO_TEST_SERVICE_SECRET", "kvleak-s3cr3t-qwzmtrpx");
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  auto shown = git_run::run_git(paths(), git_run::default_identity(), {"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(shown) << shown.error().message;
  for (const std::string& line :
       {"http_proxy=" + proxy_url + "\n", "HTTPS_PROXY=" + proxy_url + "\n",
        std::string("no_proxy=intranet.example.test\n"), std::string("SSL_CERT_FILE=/etc/ssl/host-ca.pem\n"),
        std::string("GIT_SSL_CAINFO=/etc/ssl/host-ca.pem\n")}) {
    EXPECT_NE(shown->find(line), std::string::npos) << line;
  }
  // The proxy variables are let through by name; the secret set beside them must not come along.
  EXPECT_EQ(shown->find("kvleak-s3cr3t-qwzmtrpx"), std::string::npos);

  // The remote's name is never resolved here: the proxy is asked for it.
  (void)git_run::run_git(paths(), git_run::default_identity(),
                         {"ls-remote", "http://git.example.test/team/module.git"});
  // A client that talks to a proxy puts the full URL in the request line, whereas a direct request
  // would carry only the path. The result of ls-remote is dropped because this line alone is the
  // proof.
  EXPECT_NE(proxy.transcript().find("GET http://git.example.test/team/module.git/info/refs"), std::string::npos)
      << proxy.transcript();
}

// The private home lives as long as the process: a program that ran git
// leaves no directory behind in the temporary folder.
TEST(GitHomeTest, TheHomeGoesWithTheProcess) {
  // The variable marks the process started below, so that this test cannot start itself again and
  // again.
  if (std::getenv("KAVRO_GIT_HOME_CHILD") != nullptr) GTEST_SKIP() << "already the child run";
  test::TempDir tmp;
  proc::Command c;
  // The running test binary starts itself, as the home's removal can only be observed from outside
  // once the process has ended.
  c.program = "/proc/self/exe";
  // The filter picks a test that runs git and therefore creates a private home.
  c.args = {"--gtest_filter=ModuleGitTest.GitSeesAClearedEnvironmentWithAPrivateHome"};
  c.env = proc::base_environment();
  // A temporary folder of its own for the child, so that anything left behind is the child's and
  // not that of a parallel run.
  proc::set_env(c.env, "TMPDIR", tmp.path().string());
  proc::set_env(c.env, "KAVRO_GIT_HOME_CHILD", "1");
  auto ran = proc::run(c);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->success()) << ran->out;
  // A filter that matches nothing also exits successfully, so the count of passed tests is checked
  // too.
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  // Only the home's name prefix is looked for; other leftovers in the folder do not fail the test.
  for (const auto& entry : stdfs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kavro-git-home-")) << entry.path();
  }
}

TEST_F(ModuleGitTest, FailuresAreWordedByTheRunner) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  auto failed = git_run::run_git(paths(), git_run::default_identity(), {"rev-list", "no-such-ref"});
  ASSERT_FALSE(failed);
  // The wording is made of the subcommand, taken from the arguments, and git's own error text.
  EXPECT_TRUE(failed.error().message.starts_with("module_git: git rev-list failed: fatal: ")) << failed.error().message;
  // Git ends its error with a line feed, which has to be trimmed before the text becomes part of a
  // message.
  EXPECT_NE(failed.error().message.back(), '\n');
  EXPECT_FALSE(failed.error().conflict);

  // A failing command that writes nothing: `git diff --quiet` exits 1 silently.
  write_file(paths().work_tree / "a", "1");
  ASSERT_TRUE(git_run::run_git(paths(), git_run::default_identity(), {"add", "a"}));
  ASSERT_TRUE(git_run::run_git(paths(), git_run::default_identity(), {"commit", "-q", "-m", "a"}));
  // The committed content is "1" and the file now says "2", which gives the quiet diff a
  // difference to report through its exit status.
  write_file(paths().work_tree / "a", "2");
  auto quiet = git_run::run_git(paths(), git_run::default_identity(), {"diff", "--quiet"});
  ASSERT_FALSE(quiet);
  // With no output to quote, the message ends after "failed", without a colon.
  EXPECT_EQ(quiet.error().message, "module_git: git diff failed");
  // Output of nothing but white space counts as none, and without arguments the word "command"
  // takes the place of the subcommand.
  EXPECT_EQ(git_run::git_failed_error({}, " \n").message, "module_git: git command failed");

  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", scratch().c_str(), 1);
  auto missing = git_run::run_git(paths(), git_run::default_identity(), {"status"});
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(missing);
  // A git that could not be started is worded differently from one that ran and failed. PATH was
  // restored before the assertions.
  EXPECT_TRUE(missing.error().message.starts_with("module_git: git is unavailable: ")) << missing.error().message;
}

TEST_F(ModuleGitTest, HeadCommitAndLargeInput) {
  ASSERT_TRUE(git_run::prepare_git_dir(paths()));
  // A new repository has a HEAD, but it names a branch without a commit, so the presence of HEAD
  // alone must not count.
  EXPECT_FALSE(git_run::has_head_commit(paths()));
  commit_tree({{"a.txt", "a"}});
  EXPECT_TRUE(git_run::has_head_commit(paths()));

  // 1 << 20 is 1048576 bytes, far more than a pipe holds by default, so the input cannot be handed
  // over in one write before git starts reading.
  auto blob = git_run::run_module_git_with_input(paths(), git_run::default_identity(), {"hash-object", "-w", "--stdin"},
                                                 std::string(1 << 20, 'x'));
  ASSERT_TRUE(blob) << blob.error().message;
  // The first 40 characters are the object id; the line feed git prints after it is left out.
  const std::string id = blob->substr(0, 40);
  // A megabyte in, a megabyte (and its header) out, through both pipes at once.
  auto shown =
      git_run::run_module_git_with_input(paths(), git_run::default_identity(), {"cat-file", "--batch"}, id + "\n");
  ASSERT_TRUE(shown) << shown.error().message;
  // The header is 40 characters of id plus 14 for " blob 1048576\n", so 54. With the content and
  // the line feed that closes the record, that makes 54 + 1048576 + 1 = 1048631 bytes.
  EXPECT_EQ(shown->size(), (id + " blob 1048576\n").size() + (1u << 20) + 1);

  auto bytes = git_run::run_git_output(paths(), git_run::default_identity(), {"cat-file", "blob", id});
  ASSERT_TRUE(bytes);
  // Without --batch there is neither header nor closing line feed, so the size is exactly that of
  // the blob.
  EXPECT_EQ(bytes->out.size(), 1u << 20);
}

}  // namespace
}  // namespace kavro::module_git::testing
