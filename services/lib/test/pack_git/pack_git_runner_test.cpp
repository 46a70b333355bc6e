// The pack git runner against the real git: its environment, the credential
// decision, the time limit, output handling and the failure summary.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack_git_fixture.hpp"

namespace kavro::pack {
namespace {

using testing::kToken;
using testing::ScopedEnv;

// Lists files left by the password helper, recognised by their name prefix. The directory must
// exist, or the iterator throws.
std::vector<std::string> leftover_helpers(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("kavro-pack-askpass-")) found.push_back(name);
  }
  return found;
}

// The alias "!env" makes git start env as its child, so the output is the environment a git
// subprocess really gets. It needs no repository because the alias comes in with -c.
TEST(PackGitRunner, ChildSeesTheClearedEnvironmentOnly) {
  ScopedEnv pass("SURREAL_PASS", "db-secret-value");
  ScopedEnv git_dir("GIT_DIR", "/tmp/elsewhere.git");
  ScopedEnv index("GIT_INDEX_FILE", "/tmp/elsewhere.index");
  ScopedEnv ssh("GIT_SSH_COMMAND", "touch /tmp/pwned");
  // A count without matching key variables makes git stop with an error, so the zero status below
  // also shows that this variable was dropped.
  ScopedEnv config_count("GIT_CONFIG_COUNT", "1");
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status, 0) << ran->err;
  EXPECT_EQ(ran->out.find("db-secret-value"), std::string::npos);
  EXPECT_EQ(ran->out.find("SURREAL_PASS"), std::string::npos);
  EXPECT_EQ(ran->out.find("/tmp/elsewhere.git"), std::string::npos);
  EXPECT_EQ(ran->out.find("GIT_INDEX_FILE"), std::string::npos);
  EXPECT_EQ(ran->out.find("touch /tmp/pwned"), std::string::npos);
  EXPECT_NE(ran->out.find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos);
  // The newline in the pattern pins the whole value; a longer name that merely starts with "pack"
  // would not match.
  EXPECT_NE(ran->out.find("GIT_AUTHOR_NAME=pack\n"), std::string::npos);
  EXPECT_NE(ran->out.find("GIT_COMMITTER_EMAIL=pack@kavro.localhost"), std::string::npos);
  EXPECT_EQ(ran->out.find("KAVRO_GIT_ASKPASS_TOKEN"), std::string::npos);
}

TEST(PackGitRunner, RepositoryAroundTheServiceDirectoryIsNeverRead) {
  test::TempDir temp;
  testing::scratch_git(temp.path(), {"init", "-q", "-b", "main", "."});
  // If git looked for a repository from its working directory, it would find this alias and print
  // the marker.
  testing::scratch_git(temp.path(), {"config", "alias.planted", "!echo kvleak-planted-qwzmtrpx"});
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"planted"});
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test and before the temporary directory is removed.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(ran) << ran.error();
  // With the planted config unread, "planted" is an unknown command and git fails.
  EXPECT_NE(ran->status, 0);
  EXPECT_EQ(ran->out.find("kvleak-planted-qwzmtrpx"), std::string::npos);
}

// The counterpart of the cleared environment: variables that tell git and its TLS library where
// the CA certificates are must survive, or hosts with their own CA could not be verified.
TEST(PackGitRunner, HostCaVariablesPassThrough) {
  ScopedEnv cert("SSL_CERT_FILE", "/etc/ssl/test-ca.pem");
  ScopedEnv cainfo("GIT_SSL_CAINFO", "/etc/ssl/test-git-ca.pem");
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"-c", "alias.e=!env", "e"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->out.find("SSL_CERT_FILE=/etc/ssl/test-ca.pem"), std::string::npos);
  EXPECT_NE(ran->out.find("GIT_SSL_CAINFO=/etc/ssl/test-git-ca.pem"), std::string::npos);
}

// The alias contacts no remote, so no shape of credential may add the token or the helper
// variables to the child, not even one bound to a repository.
TEST(PackGitRunner, LocalCommandsNeverGetTheToken) {
  struct Case {
    const char* name;
    std::optional<PackGitCredential> credential;
  };
  const Case cases[] = {
      {"bound to a repository", PackGitCredential{kToken, "https://packs.example.test/pack"}},
      {"bound to nothing", PackGitCredential{kToken, std::nullopt}},
      {"empty token", PackGitCredential{"", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, which is why the slot is expected to be empty after it.
    const ScopedPackGitCredential scoped(c.credential);
    auto ran = run_pack_git(std::nullopt, std::nullopt, {"-c", "alias.e=!env", "e"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out.find(kToken), std::string::npos);
    EXPECT_EQ(ran->out.find("GIT_ASKPASS="), std::string::npos);
    EXPECT_EQ(ran->out.find("KAVRO_GIT_USERNAME"), std::string::npos);
  }
  EXPECT_FALSE(pack_git_credential_slot().has_value());
}

TEST(PackGitRunner, BothOutputsBeyondAPipeAreReturnedWhole) {
  // Both streams exceed a usual pipe buffer of 64 KiB, and the child writes all of stdout before
  // stderr. A runner that read stderr to its end first would wait for ever, because the child
  // would be blocked on a full stdout pipe.
  auto ran = run_pack_git(
      std::nullopt, std::nullopt,
      {"-c", "alias.big=!head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2", "big"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 0);
  EXPECT_EQ(ran->out, std::string(300000, 'a'));
  EXPECT_EQ(ran->err, std::string(200000, 'b'));
}

TEST(PackGitRunner, ExitStatusIsTheWaitStatus) {
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"-c", "alias.one=!exit 1", "one"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->status, 0);
  // status holds the raw wait status, where an exit code sits in the higher bits: on Linux exit 1
  // is stored as 256. Compare codes through exited_with, not with status directly.
  EXPECT_TRUE(ran->exited_with(1));
  auto checked = run_pack_git_checked(std::nullopt, std::nullopt, {"-c", "alias.one=!exit 1", "one"});
  ASSERT_FALSE(checked);
  // The alias prints nothing, so the summary falls back to "git failed", and the checked variant
  // puts its own "git failed: " in front.
  EXPECT_EQ(checked.error(), "git failed: git failed");
}

// A refused destination comes back as an error instead of a result with a non-zero status, which
// is how callers tell that git was not started for the network run.
TEST(PackGitRunner, NetworkRunOfAnUncheckableRemoteNeverStarts) {
  test::TempDir temp;
  // A real repository without remotes, so "nowhere" fails because the remote is missing and not
  // because the directory is unusable.
  testing::scratch_git(temp.path(), {"init", "-q", "-b", "main", "."});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"missing remote", {"fetch", "nowhere"}, "a pack git remote cannot be checked"},
      {"plain http", {"ls-remote", "http://packs.example.test/pack"}, "the destination address is not allowed"},
      {"ssh form", {"ls-remote", "ssh://packs.example.test/pack"}, "the destination address is not allowed"},
      {"file url", {"ls-remote", "file:///etc"}, "the destination address is not allowed"},
      {"link-local literal", {"ls-remote", "https://169.254.169.254/x"}, "the destination address is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_pack_git(temp.path() / ".git", std::nullopt, c.args);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.want);
  }
}

TEST(PackGitRunner, LocalRunsCannotReachAnyTransport) {
  test::TempDir temp;
  const auto source = temp.path() / "source";
  std::filesystem::create_directories(source);
  testing::scratch_git(source, {"init", "-q", "-b", "main", "."});
  testing::scratch_git(temp.path(), {"init", "-q", "--bare", "local.git"});
  // A subcommand outside the network list that would fetch: git refuses the
  // transport, so nothing is reached past the destination check.
  auto ran = run_pack_git(temp.path() / "local.git", std::nullopt, {"-c", "alias.f=fetch", "f", source.string()});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->status, 0);
  // Git names the transport it refused, which separates this from an ordinary failure such as a
  // missing repository.
  EXPECT_NE(ran->err.find("transport"), std::string::npos) << ran->err;
}

// Every remote host is checked on the addresses it resolves to; http(s)
// hosts are pinned to them. Module git also speaks http and ssh and may name
// a local path, which connects nowhere.
TEST(PackGitRunner, RemoteHostsArePinnedToCheckedAddresses) {
  // Private destinations are allowed here, so names may resolve to loopback. The link-local
  // address is still refused under this setting.
  const ScopedEnv allow("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
  // A fixed table in place of DNS. The second host mixes a private address with a link-local one:
  // a single refused address in the answer refuses the whole host.
  const HostResolver resolve = [](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
    if (host == "git.example.test") return std::vector<std::string>{"127.0.0.1", "::1"};
    if (host == "meta.example.test") return std::vector<std::string>{"10.0.0.5", "169.254.169.254"};
    return std::unexpected(std::string("unknown"));
  };
  constexpr std::string_view kRefused = "the destination address is not allowed";
  constexpr std::string_view kUnchecked = "a pack git remote cannot be checked";
  // A pin is written as host:port:addresses, the form curl uses for fixed name resolution, with
  // IPv6 in brackets. Without a port in the URL the scheme decides: 443 for https and 80 for http.
  // An empty expectation means the remote is accepted with nothing to pin, as for ssh, a literal
  // address or a local path.
  const struct {
    std::string url;
    RemoteSchemes schemes;
    std::string expected;  // the pin, "" for none, or the refusal
  } cases[] = {
      {"https://git.example.test:8443/m.git", RemoteSchemes::kHttpsOnly, "git.example.test:8443:127.0.0.1,[::1]"},
      {"https://git.example.test/m.git", RemoteSchemes::kModuleGit, "git.example.test:443:127.0.0.1,[::1]"},
      {"http://git.example.test/m.git", RemoteSchemes::kModuleGit, "git.example.test:80:127.0.0.1,[::1]"},
      {"http://git.example.test/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"ssh://git@git.example.test/m.git", RemoteSchemes::kModuleGit, ""},
      {"git@git.example.test:team/m.git", RemoteSchemes::kModuleGit, ""},
      {"git@meta.example.test:team/m.git", RemoteSchemes::kModuleGit, std::string(kRefused)},
      {"ssh://meta.example.test/m.git", RemoteSchemes::kModuleGit, std::string(kRefused)},
      {"https://meta.example.test/m.git", RemoteSchemes::kModuleGit, std::string(kRefused)},
      {"https://169.254.169.254/m.git", RemoteSchemes::kModuleGit, std::string(kRefused)},
      {"https://127.0.0.1:9/m.git", RemoteSchemes::kModuleGit, ""},
      // A pack remote typed as a loopback or private address is refused even
      // with private destinations allowed; only a name reaches one.
      {"https://127.0.0.1:9/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"https://[::1]/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"https://[::ffff:127.0.0.1]/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"https://10.1.2.3/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"https://nowhere.example.test/m.git", RemoteSchemes::kModuleGit, std::string(kUnchecked)},
      {"/srv/git/m.git", RemoteSchemes::kModuleGit, ""},
      {"/srv/git/m.git", RemoteSchemes::kHttpsOnly, std::string(kRefused)},
      {"file:///srv/git/m.git", RemoteSchemes::kModuleGit, std::string(kRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each URL is passed alone, so a result holds at most one pin and cannot be blamed on another
    // entry.
    const auto pins = pin_remote_hosts({c.url}, resolve, c.schemes);
    if (!pins) {
      EXPECT_EQ(pins.error().text, c.expected);
      // The module git callers show a refusal and hide an unchecked remote.
      EXPECT_EQ(pins.error().code, c.expected == kRefused ? PinErrc::kRefused : PinErrc::kUnchecked);
    } else if (c.expected.empty()) {
      // Accepted without a pin, which is different from a refusal: the call succeeded and returned
      // an empty list.
      EXPECT_TRUE(pins->empty());
    } else {
      EXPECT_EQ(*pins, std::vector<std::string>{c.expected});
    }
  }
}

// Checks which single line of git's error output is shown to the user, and how it is trimmed and
// shortened.
TEST(PackGitRunner, SummaryPicksTheLineForPeople) {
  struct Case {
    const char* name;
    std::string err;
    std::string want;
  };
  // The order of preference shows in the mixed cases: a "[rejected]" mark gives the fixed
  // sentence, a "! [remote rejected]" line wins over the "error:" line after it, and "fatal:" wins
  // over an earlier warning. With only hints, the first one is used.
  const Case cases[] = {
      {"empty", "", "git failed"},
      {"rejected push",
       "To https://x/y\n ! [rejected]        HEAD -> main (fetch first)\nerror: failed to push some refs\n",
       "the repository already has commits this pack does not; the push was not sent"},
      {"remote rejected is not the bracketed mark",
       " ! [remote rejected] HEAD -> main (pre-receive hook declined)\nerror: failed to push some refs\n",
       "! [remote rejected] HEAD -> main (pre-receive hook declined)"},
      {"fatal after warning", "warning: something\r\nfatal: not a git repository\n", "fatal: not a git repository"},
      {"hints only", "hint: one\nhint: two\n", "hint: one"},
      {"blank lines trimmed", "\n   \n  plain words  \n", "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_pack_git_failure(c.err), c.want);
  }
  const std::string long_line = "fatal: " + std::string(400, 'x');
  // The input is 7 + 400 = 407 bytes and is cut to the limit of 300.
  EXPECT_EQ(summarize_pack_git_failure(long_line).size(), 300u);
  // Byte 300 inside a two-byte character: cut before it, still UTF-8.
  const std::string accented = std::string(299, 'x') + "\xC3\xA9" + "tail";
  // The two-byte character occupies bytes 300 and 301, so a cut at 300 would keep half of it. The
  // result therefore ends one byte earlier, at 299.
  EXPECT_EQ(summarize_pack_git_failure(accented), std::string(299, 'x'));
}

TEST(PackGitRunner, RedactionReplacesTheTokenAndBadBytes) {
  // Both places that hold the token are replaced, inside the URL and on its own. The lone byte FF
  // is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(redact_git_output("https://x-access-token:abc@h/ abc\xFF", "abc"),
            "https://x-access-token:***@h/ ***\xEF\xBF\xBD");
}

TEST(PackGitRunner, GitDirOfAnUnusableIdIsTheRefusedPath) {
  const std::filesystem::path root = "/srv/module";
  EXPECT_EQ(pack_git_dir(root, "shop"), root / ".kavro/pack-git/shop");
  // Joined to the base directory, these ids would name the directory itself, its parent or a
  // nested path. All of them map to one fixed path instead, so an id can never lead outside its
  // own entry.
  for (const char* id : {".", "..", "a/b", "", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(pack_git_dir(root, id), root / ".kavro/pack-git/.refused");
  }
}

// GoogleTest does not allow TEST and TEST_F to share a suite name, so the tests that need servers
// get a suite of their own.
class PackGitRunnerRemote : public testing::PackGitRemotes {};

// The time limit has to end git while a request is still open, and the password helper's files
// must be gone afterwards.
TEST_F(PackGitRunnerRemote, GitThatNeverEndsIsKilledAtTheLimitWithoutLeftovers) {
  make_remote(packs_root(), "slow", {{"a.txt", "a"}});
  const auto tmp = root() / "tmp";
  std::filesystem::create_directories(tmp);
  // Sends temporary files to an empty directory of this test, so anything found there later was
  // left by this run.
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::string repository = packs_->url("slow.git");
  // The server holds every request far longer than the limit (until the test
  // is done with it, two minutes at most).
  const auto released = std::make_shared<std::atomic<bool>>(false);
  // Set only if the handler waited its full time, which would mean that git ended late and not at
  // the limit. Both flags are shared pointers copied into the handler, so they stay valid while it
  // runs.
  const auto held_to_the_end = std::make_shared<std::atomic<bool>>(false);
  packs_->on_request([released, held_to_the_end](std::string_view) {
    // 1200 waits of 100 ms make the two minutes; the released flag ends them early so the test
    // does not have to sit through them.
    for (int i = 0; i < 1200 && !*released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!*released) *held_to_the_end = true;
  });
  // Keeps the resolver, which knows the test server's name, and shortens only the time limit to
  // 700 ms.
  const ScopedPackGitNetwork short_limit(PackGitNetwork{pack_git_network().resolve, std::chrono::milliseconds(700)});
  // The credential is what calls for a password helper; without it the leftover check would have
  // nothing to find.
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository});
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"ls-remote", repository});
  // Killed at the limit while the server still held the request.
  EXPECT_FALSE(*held_to_the_end);
  *released = true;
  ASSERT_FALSE(ran);
  // The message is a fixed text: it says 120 seconds even though this run was given 700 ms.
  EXPECT_EQ(ran.error(), "git timed out after 120 seconds");
  EXPECT_TRUE(leftover_helpers(tmp).empty());
  // Removes the handler again so that it does not outlast the test.
  packs_->on_request({});
}

TEST_F(PackGitRunnerRemote, EchoedTokenComesBackRedacted) {
  make_remote(packs_root(), "echo", {{"a.txt", "a"}});
  const std::string repository = packs_->url("echo.git");
  const ScopedPackGitCredential credential(PackGitCredential{kToken, repository});
  // git names the destination on standard error; here it holds the token.
  const auto destination = root() / (std::string("clone-") + kToken);
  // Git writes "Cloning into" with the destination path to standard error, which puts the token
  // into output that the runner hands back.
  auto ran = run_pack_git(std::nullopt, std::nullopt, {"clone", "--progress", repository, destination.string()});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status, 0) << ran->err;
  EXPECT_EQ(ran->err.find(kToken), std::string::npos);
  // Looks for the replacement as well: a missing token alone could also mean that git never
  // printed the path.
  EXPECT_NE(ran->err.find("clone-***"), std::string::npos) << ran->err;
  // Redaction touches only the returned text; the server still received the real credential.
  EXPECT_NE(packs_->transcript().find("Authorization: Basic"), std::string::npos);
}

}  // namespace
}  // namespace kavro::pack
