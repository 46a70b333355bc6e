// The settings gate: URL, branch and directory checks, and the normalisation
// every operation passes its settings through.

#include <cstdlib>

#include "module_git/official_repository.hpp"
#include "module_git/settings_gate.hpp"
#include "module_git_fixture.hpp"
#include "proc/process_runner.hpp"

namespace kavro::module_git::testing {
namespace {

// Tests compare whole messages, so a change of wording in the gate must be repeated here. The word
// "repository" in these texts is the label passed to check_git_url, not a fixed part of them.
constexpr std::string_view kCredentials =
    "module_git: repository must not include credentials; store a token in Secrets";
constexpr std::string_view kNotNetwork = "module_git: repository must be a network Git URL (http(s) or SSH)";
constexpr std::string_view kInvalid = "module_git: repository is not a valid Git URL";
constexpr std::string_view kLength = "module_git: repository must be 1..2048 characters";
constexpr std::string_view kBranch = "module_git: branch must be a Git branch name of at most 128 characters";

TEST(CheckGitUrlTest, Table) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string_view want;  // empty: accepted
  };
  const std::string long_ok = "https://h.example.test/" + std::string(2048 - 23, 'a');
  const std::vector<Case> cases = {
      {"https with path", "https://github.example.test/o/r.git", ""},
      {"https host only", "https://h.example.test", ""},
      {"http loopback", "http://127.0.0.1:8080/r.git", ""},
      {"https with user", "https://user@h.example.test/r", kCredentials},
      {"https with password only", "https://:pw@h.example.test/r", kCredentials},
      {"https token as user", "https://ghp_kvleak_qwzmtrpx@h.example.test/r", kCredentials},
      {"capital scheme", "HTTPS://h.example.test/r", kNotNetwork},
      {"https without host", "https://:443/r", kInvalid},
      {"unparsable https", "https://exa mple.test/r", kInvalid},
      {"ssh with git user and path", "ssh://git@h.example.test/o/r.git", ""},
      {"ssh with user and password", "ssh://git:pw@h.example.test/o/r", kCredentials},
      {"ssh host and port, no path", "ssh://h.example.test:22", kCredentials},
      {"ssh host and port with path", "ssh://h.example.test:22/o/r", ""},
      {"ssh bracketed ipv6", "ssh://[::1]:22/o/r", ""},
      {"scp style", "git@h.example.test:o/r.git", ""},
      {"scp empty path", "git@h.example.test:", kNotNetwork},
      {"scp empty host", "git@:o/r", kNotNetwork},
      {"scp other user", "deploy@h.example.test:o/r", kNotNetwork},
      {"scp host with slash", "git@h/x:o/r", kNotNetwork},
      {"other scheme with credentials", "ftp://u:p@h.example.test/r", kCredentials},
      {"local path", "/srv/repos/r.git", kNotNetwork},
      {"file url", "file:///srv/r.git", kNotNetwork},
      {"line feed", "https://h.example.test/r\n", kInvalid},
      {"nul", std::string("https://h.example.test/r\0x", 26), kInvalid},
      {"empty", "", kLength},
      {"2048 bytes", long_ok, ""},
      {"2049 bytes", long_ok + "a", kLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_git_url("repository", c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.want);
      // A refusal may end up in logs or on screen, so the message must not quote the URL. The row
      // with a token as user name is the one that would show a leak here.
      EXPECT_EQ(checked.error().message.find("ghp_kvleak_qwzmtrpx"), std::string::npos);
    }
  }
  // The first argument names the setting in the message, which lets one check serve the
  // repository, the upstream and the connection keys.
  EXPECT_EQ(check_git_url("upstream", "x").error().message,
            "module_git: upstream must be a network Git URL (http(s) or SSH)");
}

// git itself is the judge of branch names: whatever `git check-ref-format
// --branch` accepts as exactly that name passes, nothing else.
TEST(CheckBranchNameTest, AgreesWithGit) {
  // The names cover dots, slashes, a leading dash, the .lock ending, characters special to git,
  // non-ASCII bytes and both sides of the length limit. No verdicts are written beside them, since
  // git supplies those in the loop.
  const std::vector<std::string> names = {"main",
                                          "feature/x",
                                          "release-1.2",
                                          "@",
                                          "a..b",
                                          "-lead",
                                          "x.lock",
                                          "a b",
                                          "a~1",
                                          "a^",
                                          "a:b",
                                          "a?",
                                          "a*",
                                          "a[",
                                          "a\\b",
                                          "/a",
                                          "a/",
                                          "a//b",
                                          ".hidden",
                                          "a/.b",
                                          "@{-1}",
                                          "a@{b",
                                          "HEAD",
                                          "caf\xC3\xA9",
                                          std::string(128, 'b'),
                                          std::string(129, 'b'),
                                          ""};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    proc::Command c;
    c.program = "git";
    c.args = {"check-ref-format", "--branch", name};
    c.env = git_run::git_environment();
    // Forms such as "@{-1}" are resolved against the repository git runs in, so a fixed directory
    // keeps the directory the test was started from out of the verdict.
    c.cwd = "/tmp";
    auto judged = proc::run(c);
    // This only demands that git could be run. A refusal by git is an ordinary verdict, read from
    // success() below.
    ASSERT_TRUE(judged);
    // git prints the resulting name followed by a line feed, which has to go before the comparison
    // with the input.
    std::string out = judged->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Success alone isn't enough: git may expand a shorthand and print another name, hence out ==
    // name. The last two terms are the gate's own, stricter rules. 129 letters b are a fine name
    // for git but exceed the limit of 128, and "@" must be refused whatever git answers.
    const bool git_accepts = judged->success() && out == name && name.size() <= 128 && name != "@";
    auto checked = check_branch_name(name);
    EXPECT_EQ(checked.has_value(), git_accepts);
    if (!checked) {
      EXPECT_EQ(checked.error().message, kBranch);
    }
  }
  // These three don't depend on git. If git failed on every call, the loop would expect only
  // refusals, and a gate that refuses everything would pass it; "main" rules that out.
  EXPECT_TRUE(check_branch_name("main"));
  EXPECT_FALSE(check_branch_name("@{-1}"));
  EXPECT_FALSE(check_branch_name(std::string(129, 'b')));
}

TEST(CheckSourceDirectoryTest, Table) {
  // Dots are refused only when they make up a whole segment: "..x" is an ordinary name, whereas
  // "a/.." below climbs out.
  for (std::string_view ok : {"mod", "a/b", "a.b/c", "..x"}) EXPECT_TRUE(check_source_directory(ok)) << ok;
  // The check itself tolerates no outer slash, so "/a" fails here although normalize_git_settings
  // turns " /mod/sub// " into "mod/sub". Inner double slashes are never repaired.
  for (std::string_view bad : {"a//b", "./a", "a/..", "a\\b", "", "/a"}) {
    auto checked = check_source_directory(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message,
              "module_git: source directory must be a relative directory inside the repository");
  }
}

TEST(NormalizeGitSettingsTest, TrimsDefaultsAndCanonicalises) {
  const std::string official = official_root_repository_base();
  GitSettings s = settings_for("  " + official + "/ ");
  s.branch = "  ";
  s.upstream_branch = " ";
  s.directory = " /mod/sub// ";
  s.upstream = "  ";
  // The first two keys are spellings of one official repository and carry the same value, so they
  // fold into a single entry instead of clashing. The third key is not official and keeps its
  // spelling, without an added .git.
  s.connections = {{official, "tolvarn"}, {official + ".git", "tolvarn"}, {"https://h.example.test/x", "connection:"}};
  auto n = normalize_git_settings(s);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->repository, official + ".git");
  // The two blank branch fields end differently: the main branch falls back to "main", while a
  // blank upstream branch means there is none.
  EXPECT_EQ(n->branch, "main");
  EXPECT_FALSE(n->upstream_branch);
  EXPECT_EQ(n->directory, "mod/sub");
  EXPECT_FALSE(n->upstream);
  EXPECT_EQ(n->connections, (std::map<std::string, std::string>{{official + ".git", "tolvarn"},
                                                                {"https://h.example.test/x", "connection:"}}));

  GitSettings slashes = settings_for("https://h.example.test/r");
  // Once the slashes are trimmed nothing is left, which counts as no directory rather than as an
  // invalid one.
  slashes.directory = "///";
  EXPECT_FALSE(normalize_git_settings(slashes)->directory);
}

TEST(NormalizeGitSettingsTest, Refusals) {
  const std::string official = official_root_repository_base();
  struct Case {
    std::string_view name;
    GitSettings settings;
    std::string_view want;
  };
  // The settings are taken by value, so each change works on its own copy and base stays valid.
  // Every row built from it therefore breaks one rule only.
  auto with = [](GitSettings s, auto change) {
    change(s);
    return s;
  };
  const auto base = settings_for("https://h.example.test/r");
  const Case cases[] = {
      {"conflicting official connections",
       with(base,
            [&](GitSettings& s) {
              // Both keys become official + ".git", as in the test above, but their values differ.
              // Picking either one silently could use the wrong access, so the settings are
              // refused.
              s.connections = {{official, "anonymous"}, {official + ".git/", "tolvarn"}};
            }),
       "Conflicting connections for a renamed official repository. Choose one connection for its current URL."},
      {"tolvarn for another repository",
       with(base,
            [](GitSettings& s) {
              // The value "tolvarn" is reserved for official repositories, and this URL is not
              // one.
              s.connections = {{"https://h.example.test/r", "tolvarn"}};
            }),
       "Select a named secret, anonymous access, or built-in access for an official Tolvarn repository."},
      {"secret without a name",
       with(base,
            [](GitSettings& s) {
              s.connections = {{"https://h.example.test/r", "secret:"}};
            }),
       "Select a named secret, anonymous access, or built-in access for an official Tolvarn repository."},
      {"bad connection key",
       with(base,
            [](GitSettings& s) {
              // Keys of the connection map go through the same URL check as the repository, under
              // the label "connection repository".
              s.connections = {{"/local", "anonymous"}};
            }),
       "module_git: connection repository must be a network Git URL (http(s) or SSH)"},
      {"empty repository", settings_for(""), "module_git: repository must be 1..2048 characters"},
      {"bad branch", with(base, [](GitSettings& s) { s.branch = "a..b"; }), kBranch},
      {"bad upstream branch", with(base, [](GitSettings& s) { s.upstream_branch = "-x"; }), kBranch},
      {"bad directory", with(base, [](GitSettings& s) { s.directory = "a/../b"; }),
       "module_git: source directory must be a relative directory inside the repository"},
      {"bad upstream", with(base, [](GitSettings& s) { s.upstream = "ftp://h/x"; }),
       "module_git: upstream must be a network Git URL (http(s) or SSH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = normalize_git_settings(c.settings);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, c.want);
  }
}

// A credential must not cross the network in the clear: plain http is for
// anonymous access, or for a repository on this very host.
TEST(NormalizeGitSettingsTest, CredentialsTravelOnlyOverHttpsOrLoopback) {
  // The URL alone would be accepted, as the anonymous case further down shows. It is the secret
  // combined with plain http to another host that is refused.
  auto n = normalize_git_settings([] {
    GitSettings s = settings_for("http://git.example.test/r");
    s.repository_connection = "secret:TOKEN";
    return s;
  }());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "module_git: repository must use https to carry a credential");

  // The main repository uses https here, so the refusal can only come from the map: each mapped
  // URL is held to the same transport rule as the repository.
  GitSettings mapped = settings_for("https://h.example.test/r");
  mapped.connections = {{"http://git.example.test/u", "connection:pack"}};
  EXPECT_EQ(normalize_git_settings(mapped).error().message,
            "module_git: connection repository must use https to carry a credential");

  GitSettings anonymous = settings_for("http://git.example.test/r");
  EXPECT_TRUE(normalize_git_settings(anonymous));
  // Three spellings of loopback may use plain http with a secret: the IPv4 address, the bracketed
  // IPv6 address and the name localhost. The other two URLs travel over https and SSH.
  for (std::string url : {"http://127.0.0.1:9/r", "http://[::1]:9/r", "http://localhost/r", "https://h.example.test/r",
                          "git@h.example.test:o/r"}) {
    GitSettings s = settings_for(url);
    s.repository_connection = "secret:TOKEN";
    EXPECT_TRUE(normalize_git_settings(s)) << url;
  }
  EXPECT_FALSE(git_run::url_may_carry_token("http://10.0.0.1/r"));
}

TEST(OfficialRepositoryTest, FormsAndKinds) {
  const std::string root = official_root_repository_base();
  const std::string core = official_core_repository_base();
  // Spaces and trailing slashes are dropped before the .git ending is settled, and repeated
  // endings collapse into one. A ".git" that forms a path segment of its own, as in root +
  // "/.git", is not such an ending.
  EXPECT_EQ(official_repository_url("  " + root + "//"), root + ".git");
  EXPECT_EQ(official_repository_url(root + ".git.git"), root + ".git");
  EXPECT_FALSE(official_repository_url(root + "/.git"));
  std::string upper = root;
  // The comparison is case sensitive even in the scheme, so one capital letter makes the URL
  // unofficial.
  upper[0] = 'H';
  EXPECT_FALSE(official_repository_url(upper));
  EXPECT_EQ(official_module_kind(core + ".git"), "core");
  EXPECT_EQ(official_module_kind(root), "root");
  EXPECT_FALSE(official_module_kind("https://h.example.test/r"));

  ::setenv("KAVRO_OFFICIAL_CORE_MODULE_REPOSITORY", "http://127.0.0.1:1/core", 1);
  // The core base was already read above, yet the new value counts at once: the variable is looked
  // up on each call, not cached.
  EXPECT_EQ(official_repository_url("http://127.0.0.1:1/core/"), "http://127.0.0.1:1/core.git");
  ::unsetenv("KAVRO_OFFICIAL_CORE_MODULE_REPOSITORY");
  // With the variable gone the override must stop working. Removing it also matters for later
  // tests, as the environment belongs to the whole process.
  EXPECT_FALSE(official_repository_url("http://127.0.0.1:1/core"));
}

}  // namespace
}  // namespace kavro::module_git::testing
